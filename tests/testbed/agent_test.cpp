// The stand-in agent reached through the stand-in relay, as the master reaches it: the listing,
// the agent channel and its refusals, and the sessions, sftp and tunnel the agent serves.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "testbed_env.h"

namespace testbed_test {
namespace {

std::string agentCode(testsupport::Child& agent) { return agent.field("code"); }

TEST(AgentTest, ListedAndReachedThroughTheRelay) {
  Testbed tb;
  tb.startRelay();
  const std::string hostile = "evil\x1b[2J\xe2\x80\xae\"name\\";
  auto& agent = tb.startAgent({"-hostname", hostile, "-os", "windows", "-arch", "amd64", "-as-user",
                               "DOM\\admin", "-elevated", "-agent-version", "9.9"});
  auto [relay, inner] = tb.reach(agentCode(agent));

  auto l = Testbed::list(*relay);
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->sessions.size(), 1u);
  const auto& s = l->sessions[0];
  EXPECT_EQ(s.code, agentCode(agent));
  EXPECT_EQ(s.hostname, hostile) << "the relay carries texts unchanged";
  EXPECT_EQ(s.os, "windows");
  EXPECT_EQ(s.arch, "amd64");
  EXPECT_EQ(s.user, "DOM\\admin");
  EXPECT_TRUE(s.elevated);
  EXPECT_EQ(s.agentVersion, "9.9");
  EXPECT_EQ(s.remoteAddr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(s.connectedAt.set);
  EXPECT_TRUE(s.busy) << "our agent channel is open";

  auto r = runCommand(*inner, "echo hi; exit 3");
  EXPECT_EQ(r.out, "hi\n");
  ASSERT_TRUE(r.exit.ok()) << r.exit.error().message();
  EXPECT_EQ(r.exit->status, std::optional<uint32_t>(3));
}

TEST(AgentTest, ConnectRefusalsAndCodeForms) {
  Testbed tb;
  tb.startRelay();
  auto& a = tb.startAgent();
  auto& b = tb.startAgent();
  auto conn = tb.login();
  ASSERT_TRUE(conn.ok());

  auto refusal = [&](const std::string& code) -> std::string {
    auto ch = Testbed::openAgent(**conn, code);
    if (ch) return "open";
    auto oe = ssh::asOpenChannelError(ch.error());
    if (!oe) return "error: " + ch.error().message();
    EXPECT_EQ(oe->reason, 1u);
    return oe->message;
  };

  EXPECT_EQ(refusal("0000-0000"), "unknown session");
  EXPECT_EQ(refusal("not a code"), "unknown session");

  // The code is normalised: lower case without the dash reaches the agent.
  std::string loose = agentCode(a).substr(0, 4) + agentCode(a).substr(5);
  for (auto& ch : loose) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto held = Testbed::openAgent(**conn, loose);
  ASSERT_TRUE(held.ok()) << held.error().message();
  std::string seen;
  auto inner = tb.innerLogin(std::move(*held), &seen);
  ASSERT_TRUE(inner.ok()) << inner.error().message();
  EXPECT_EQ(seen, agentCode(a));
  EXPECT_EQ(refusal(agentCode(a)), "session busy");

  // Forced refusals, one each, then the agent is reachable again.
  EXPECT_EQ(tb.control("busy 1"), "ok");
  EXPECT_EQ(refusal(agentCode(b)), "session busy");
  EXPECT_EQ(tb.control("unknown 1"), "ok");
  EXPECT_EQ(refusal(agentCode(b)), "unknown session");
  auto free = Testbed::openAgent(**conn, agentCode(b));
  ASSERT_TRUE(free.ok());
  free->close();
  // Refusals for a while: every connect until the period is cut short.
  EXPECT_EQ(tb.control("unknown-for 3600"), "ok");
  EXPECT_EQ(refusal(agentCode(b)), "unknown session");
  EXPECT_EQ(refusal(agentCode(b)), "unknown session");
  EXPECT_EQ(tb.control("unknown-for 0"), "ok");
  // Agent b is free again once the relay saw our close; the channel to agent a stays.
  ASSERT_TRUE(tb.awaitControl("pipes", "ok 1"));
  auto freeAgain = Testbed::openAgent(**conn, agentCode(b));
  ASSERT_TRUE(freeAgain.ok());
  freeAgain->close();

  // Another master takes over: our agent channel ends, and the agent is free again.
  EXPECT_EQ(tb.control("takeover"), "ok");
  (*inner)->wait();
  ASSERT_TRUE(tb.awaitControl("pipes", "ok 0"));
  auto again = Testbed::openAgent(**conn, agentCode(a));
  ASSERT_TRUE(again.ok());
  again->close();

  // A misdirecting relay hands out the other agent: only the host key shows it.
  EXPECT_EQ(tb.control("wrong-agent on"), "ok");
  auto wrong = Testbed::openAgent(**conn, agentCode(a));
  ASSERT_TRUE(wrong.ok());
  std::string wrongSeen;
  auto wrongInner = tb.innerLogin(std::move(*wrong), &wrongSeen);
  ASSERT_TRUE(wrongInner.ok());
  EXPECT_EQ(wrongSeen, agentCode(b));

  // Dropping the masters' connections frees every agent they held.
  EXPECT_EQ(tb.control("wrong-agent off"), "ok");
  EXPECT_EQ(tb.control("drop"), "ok");
  (*conn)->wait();
  ASSERT_TRUE(tb.awaitControl("pipes", "ok 0"));
  auto next = tb.login();
  ASSERT_TRUE(next.ok());
  for (auto* agent : {&a, &b}) {
    auto ch = Testbed::openAgent(**next, agentCode(*agent));
    EXPECT_TRUE(ch.ok()) << agentCode(*agent);
  }
}

TEST(AgentTest, AReconnectionTakesTheAgentBackFromItsOwnStaleChannel) {
  Testbed tb;
  tb.startRelay();
  auto& a = tb.startAgent();
  auto [first, firstInner] = tb.reach(agentCode(a));
  auto second = tb.login();
  auto stranger = tb.login({.user = "other"});
  ASSERT_TRUE(second.ok() && stranger.ok());
  auto refusal = [&](ssh::Connection& conn, bool reconnect) -> std::string {
    auto ch = Testbed::openAgent(conn, agentCode(a), reconnect);
    if (ch) return "open";
    auto oe = ssh::asOpenChannelError(ch.error());
    return oe ? oe->message : "error: " + ch.error().message();
  };
  // A first connection, or another user's, does not take the agent.
  EXPECT_EQ(refusal(**second, false), "session busy");
  EXPECT_EQ(refusal(**stranger, true), "session busy");

  // The same user reconnecting does: the earlier agent channel is closed.
  auto back = Testbed::openAgent(**second, agentCode(a), true);
  ASSERT_TRUE(back.ok()) << back.error().message();
  firstInner->wait();
  auto inner = tb.innerLogin(std::move(*back));
  ASSERT_TRUE(inner.ok()) << inner.error().message();
  auto r = runCommand(**inner, "echo back");
  EXPECT_EQ(r.out, "back\n");
  // The closed channel's end leaves the agent with its new holder.
  ASSERT_TRUE(tb.awaitControl("pipes", "ok 1"));
  EXPECT_EQ(refusal(**stranger, false), "session busy");
}

TEST(AgentTest, HostKeyFileKeepsTheCode) {
  Testbed tb;
  tb.startRelay();
  auto& first = tb.startAgent({"-write-hostkey", tb.path("agent_key")});
  auto& second = tb.startAgent({"-hostkey", tb.path("agent_key")});
  auto& third = tb.startAgent();
  EXPECT_EQ(agentCode(first), agentCode(second));
  EXPECT_NE(agentCode(first), agentCode(third));
  auto key = ssh::parsePrivateKey(testsupport::readFileText(tb.path("agent_key")));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(proto::ShortCode(key->publicKey()), agentCode(first));
}

TEST(AgentTest, AdmitsOnlyTheConfiguredUserAndKey) {
  Testbed tb;
  tb.startRelay();
  auto& agent = tb.startAgent({"-user", "support"});
  auto conn = tb.login();
  ASSERT_TRUE(conn.ok());
  for (std::string user : {"master", "support"}) {
    auto ch = Testbed::openAgent(**conn, agentCode(agent));
    ASSERT_TRUE(ch.ok());
    auto inner = tb.innerLogin(std::move(*ch), nullptr, user);
    EXPECT_EQ(inner.ok(), user == "support") << user;
    if (inner.ok()) (*inner)->close();
    ASSERT_TRUE(tb.awaitControl("pipes", "ok 0"));
  }
}

TEST(AgentSessionTest, CommandsThroughPipes) {
  Testbed tb;
  tb.startRelay();
  auto& agent = tb.startAgent();
  auto [relay, inner] = tb.reach(agentCode(agent));

  struct Case {
    std::string command, out, err;
    std::optional<uint32_t> status;
    std::string signal;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 7", "out\n", "err\n", 7, ""},
      {"test -t 0 || echo no-tty", "no-tty\n", "", 0, ""},
      {"kill -KILL $$", "", "", std::nullopt, "KILL"},
      {"kill -TERM $$", "", "", std::nullopt, "TERM"},
      {"head -c 300000 /dev/zero | wc -c", "300000\n", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = runCommand(*inner, c.command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    ASSERT_TRUE(r.exit.ok()) << r.exit.error().message();
    EXPECT_EQ(r.exit->status, c.status);
    EXPECT_EQ(r.exit->signal, c.signal);
    EXPECT_FALSE(r.exit->coreDumped);
  }
}

TEST(AgentSessionTest, InputEnvironmentAndSignals) {
  Testbed tb;
  tb.startRelay();
  auto& agent = tb.startAgent();
  auto [relay, inner] = tb.reach(agentCode(agent));

  // Standard input reaches the command, and its end ends the command's input.
  auto s = inner->newSession();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->setEnv("GREETING", "hallo welt"));
  ASSERT_FALSE(s->exec("read line; echo \"$GREETING/$line\"; cat"));
  ASSERT_FALSE(s->stdinStream().write(ssh::asBytes("first\nrest")));
  ASSERT_FALSE(s->stdinStream().closeWrite());
  EXPECT_EQ(readAllText(s->stdoutStream()), "hallo welt/first\nrest");
  auto st = s->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->status, std::optional<uint32_t>(0));

  // A signal request reaches the running command.
  auto sleeper = inner->newSession();
  ASSERT_TRUE(sleeper.ok());
  ASSERT_FALSE(sleeper->exec("echo started; exec sleep 60"));
  uint8_t buf[64];
  auto n = sleeper->stdoutStream().read(buf);
  ASSERT_TRUE(n.ok() && *n > 0);
  ASSERT_FALSE(sleeper->signal("INT"));
  auto ended = sleeper->wait();
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_EQ(ended->signal, "INT");
  EXPECT_FALSE(ended->status.has_value());
}

// Started from a script that ignores SIGINT and SIGQUIT (as one starting it in the
// background does), the agent still gives its shells and programs the default signal
// dispositions and no blocked signals, as sshd does: Ctrl+C works in them.
TEST(AgentSessionTest, ChildrenStartWithDefaultSignals) {
  Testbed tb;
  tb.startRelay();
  const std::string probe = "grep -E '^Sig(Blk|Ign)' /proc/self/status";
  const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  auto& agent = tb.startAgentFromShell("trap '' INT QUIT");
  auto [relay, inner] = tb.reach(agentCode(agent));

  for (bool withPty : {false, true}) {
    SCOPED_TRACE(withPty ? "terminal" : "pipes");
    auto s = inner->newSession();
    ASSERT_TRUE(s.ok());
    if (withPty) {
      ASSERT_FALSE(s->requestPty("vt100", 80, 24, 0, 0));
    }
    ASSERT_FALSE(s->exec(probe));
    std::string out = readAllText(s->stdoutStream());
    if (withPty) out = std::regex_replace(out, std::regex("\r\n"), "\n");
    EXPECT_EQ(out, clean);
  }

  // An interrupt request ends a command that does not change its signals itself.
  auto sleeper = inner->newSession();
  ASSERT_TRUE(sleeper.ok());
  ASSERT_FALSE(sleeper->exec("echo started; exec sleep 60"));
  uint8_t buf[64];
  auto n = sleeper->stdoutStream().read(buf);
  ASSERT_TRUE(n.ok() && *n > 0);
  ASSERT_FALSE(sleeper->signal("INT"));
  auto ended = sleeper->wait();
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_EQ(ended->signal, "INT");

  // A program the connections are handed to starts the same way.
  auto& handing = tb.startAgentFromShell(
      "trap '' INT QUIT", {"-inetd", "/bin/grep -E ^Sig(Blk|Ign) /proc/self/status"});
  auto sock = ssh::dialTCP("127.0.0.1", static_cast<uint16_t>(handing.intField("port")),
                           std::chrono::seconds(5));
  ASSERT_TRUE(sock.ok()) << sock.error().message();
  EXPECT_EQ(readAllText(**sock), clean);
}

TEST(AgentSessionTest, TerminalSizeTypeAndWindowChange) {
  Testbed tb;
  tb.startRelay();
  auto& agent = tb.startAgent();
  auto [relay, inner] = tb.reach(agentCode(agent));

  auto s = inner->newSession();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->requestPty("xterm-256color", 80, 24, 0, 0));
  ASSERT_FALSE(s->shell());
  ASSERT_FALSE(s->windowChange(132, 43, 0, 0));
  // Requests are handled in order: once this one is answered the size is set.
  auto probe = s->channel().sendRequest("probe@testbed", true);
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(*probe);
  ASSERT_FALSE(s->stdinStream().write(
      ssh::asBytes("test -t 0 && echo \"T=$TERM S=$(stty size)\"; exit 4\n")));
  std::string out = readAllText(s->stdoutStream());
  EXPECT_NE(out.find("T=xterm-256color S=43 132"), std::string::npos) << out;
  auto st = s->wait();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->status, std::optional<uint32_t>(4));

  // exec with a terminal runs the command on it, too.
  auto e = inner->newSession();
  ASSERT_TRUE(e.ok());
  ASSERT_FALSE(e->requestPty("vt100", 100, 30, 0, 0));
  ASSERT_FALSE(e->exec("stty size"));
  EXPECT_EQ(readAllText(e->stdoutStream()), "30 100\r\n");
  auto est = e->wait();
  ASSERT_TRUE(est.ok());
  EXPECT_EQ(est->status, std::optional<uint32_t>(0));
}

TEST(AgentSessionTest, SftpSubsystemSpeaksTheProtocol) {
  Testbed tb;
  tb.startRelay();
  auto& agent = tb.startAgent();
  auto [relay, inner] = tb.reach(agentCode(agent));
  auto s = inner->newSession();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->subsystem("sftp"));
  // SSH_FXP_INIT, version 3; the answer is SSH_FXP_VERSION.
  const uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  ASSERT_FALSE(s->stdinStream().write(init));
  std::vector<uint8_t> got;
  uint8_t buf[512];
  while (got.size() < 9) {
    auto n = s->stdoutStream().read(buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got[4], 2) << "SSH_FXP_VERSION";
  EXPECT_EQ(got[8], 3) << "version 3";

  auto other = inner->newSession();
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->subsystem("netconf")) << "only sftp is served";
}

TEST(AgentTunnelTest, OnlyTheDesktopPortIsReachable) {
  auto echo = ssh::LoopbackListener::listen(0);
  ASSERT_TRUE(echo.ok());
  std::thread server([&] {
    auto c = (*echo)->accept();
    if (!c) return;
    uint8_t buf[1024];
    for (;;) {
      auto n = (*c)->read(buf);
      if (!n || *n == 0) break;
      if ((*c)->write(std::span<const uint8_t>(buf, *n))) break;
    }
  });
  Testbed tb;
  tb.startRelay();
  auto& agent = tb.startAgent({"-rdp-target", "127.0.0.1:" + std::to_string((*echo)->port())});
  auto [relay, inner] = tb.reach(agentCode(agent));

  auto ch = inner->dialDirectTcpip("127.0.0.1", 3389);
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  ASSERT_FALSE(ch->write(ssh::asBytes("ping")));
  ASSERT_FALSE(ch->closeWrite());
  EXPECT_EQ(readAllText(*ch), "ping");
  ch->close();
  server.join();

  for (auto [host, port] : {std::pair<std::string, uint32_t>{"127.0.0.1", 22},
                            {"10.1.2.3", 3389},
                            {"localhost", 3389}}) {
    auto refused = inner->dialDirectTcpip(host, port);
    ASSERT_FALSE(refused.ok()) << host;
    auto oe = ssh::asOpenChannelError(refused.error());
    ASSERT_TRUE(oe.has_value());
    EXPECT_EQ(oe->reason, 1u);
    EXPECT_EQ(oe->message, "only 127.0.0.1:3389 is reachable");
  }
  auto unknownType = inner->openChannel("x11");
  ASSERT_FALSE(unknownType.ok());
  EXPECT_EQ(ssh::asOpenChannelError(unknownType.error())->reason, 3u);
}

}  // namespace
}  // namespace testbed_test
