// "master serve" against the stand-in relay and agent (and sshd as the agent), driven by the
// operator's real tools: OpenSSH ssh, scp and sftp with the generated ssh_config.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "support/background.h"
#include "support/sanitizer.h"
#include "support/standins.h"
#include "support/tcp_echo.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::ProcessResult;

const std::string kSsh = "/usr/bin/ssh";

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class Serve : public testsupport::StandIns {
 protected:
  // Starts a share and waits for its banner; the one-time code is typed, input stays open.
  std::unique_ptr<BackgroundProcess> startShare(const std::string& code,
                                                const std::string& listen = "127.0.0.1:0",
                                                const std::string& config = "") {
    auto p = std::make_unique<BackgroundProcess>(
        testsupport::kBinDir + "/master", masterArgs({"serve", "-listen", listen, code}, config),
        masterEnv(), dir_ / ("serve" + std::to_string(shares_) + ".out"),
        dir_ / ("serve" + std::to_string(shares_) + ".err"));
    ++shares_;
    p->type("123456\n");
    if (p->waitForErr("beendet die Freigabe.\n\n")) {
      std::smatch m;
      const std::string err = p->err();
      if (std::regex_search(err, m,
                            std::regex("freigegeben auf (\\S+)\\. Verbinden mit:\n\n  ssh -F "
                                       "\"([^\"]+)\" agent \\[Befehl\\]"))) {
        addr_ = m[1];
        sshConfig_ = m[2];
      }
    }
    return p;
  }

  ProcessResult ssh(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"-F", sshConfig_, "-o", "BatchMode=yes"});
    testsupport::ProcessOptions opts;
    opts.input = input;
    return testsupport::runProcess(kSsh, args, opts);
  }

  ProcessResult tool(const std::string& program, std::vector<std::string> args,
                     const std::string& input = "") {
    testsupport::ProcessOptions opts;
    opts.input = input;
    return testsupport::runProcess(program, args, opts);
  }

  // Runs the share's basic checks: a command with its status and log line, a shell on
  // standard input, end of input while output flows, and a file both ways over sftp.
  void exerciseShare(BackgroundProcess& share) {
    auto r = ssh({"agent", "echo ok; exit 7"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_TRUE(share.waitForErr("] Befehl: \"echo ok; exit 7\"\n")) << share.err();
    EXPECT_TRUE(std::regex_search(
        share.err(), std::regex("\n\\[\\d\\d:\\d\\d:\\d\\d\\] Befehl: \"echo ok; exit 7\"\n")))
        << share.err();

    auto shell = ssh({"-T", "agent"}, "echo $((6*7))\nexit 3\n");
    EXPECT_EQ(shell.status, 3) << shell.err;
    EXPECT_EQ(shell.out, "42\n");
    EXPECT_TRUE(share.waitForErr("] interaktive Shell geöffnet\n")) << share.err();

    // The end of input reaches the command as end of file; its output goes on after it.
    auto eof = ssh({"agent", "cat; sleep 0.2; echo after-eof"}, "a\nb\n");
    EXPECT_EQ(eof.status, 0) << eof.err;
    EXPECT_EQ(eof.out, "a\nb\nafter-eof\n");

    const std::string data = randomBytes(5 * 1024 * 1024 + 17, 7);
    testsupport::writeFileText(dir_ / "up.bin", data);
    testsupport::writeFileText(dir_ / "batch",
                               "put " + (dir_ / "up.bin") + " " + (dir_ / "remote.bin") + "\nget " +
                                   (dir_ / "remote.bin") + " " + (dir_ / "down.bin") + "\n");
    auto sftp = tool("/usr/bin/sftp", {"-F", sshConfig_, "-b", dir_ / "batch", "agent"});
    EXPECT_EQ(sftp.status, 0) << sftp.err;
    EXPECT_TRUE(testsupport::readFileText(dir_ / "down.bin") == data) << "sftp bytes differ";
  }

  // A session started while the link reconnects is refused; after it, sessions run again on
  // the new inner connection without a second one-time code.
  void checkReconnection() {
    auto agent = startAgent();
    auto share = startShare(agent->field("code"));
    ASSERT_FALSE(sshConfig_.empty()) << share->err();
    ASSERT_EQ(ssh({"agent", "true"}).status, 0);

    // The relay refuses the agent for a few seconds, so the link retries and a session started
    // meanwhile meets the dead inner connection.
    ASSERT_EQ(control("unknown-for 4"), "ok");
    ASSERT_EQ(control("drop"), "ok");
    ASSERT_TRUE(share->waitForErr("verbinde neu")) << share->err();
    auto during = ssh({"agent", "echo during"});
    EXPECT_EQ(during.status, 255);
    EXPECT_NE(during.err.find("connection to the agent is down, reconnecting: "), std::string::npos)
        << during.err;
    ASSERT_TRUE(share->waitForErr("Wieder verbunden.")) << share->err();
    auto after = ssh({"agent", "echo after"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "after\n");
    // The one-time code was asked once.
    const std::string err = share->err();
    size_t first = err.find("TOTP-Code: ");
    EXPECT_EQ(err.find("TOTP-Code: ", first + 1), std::string::npos) << err;
  }

  int shares_ = 0;
  std::string addr_;
  std::string sshConfig_;
};

TEST_F(Serve, ToolsWorkThroughTheShare) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  auto share = startShare(code);
  ASSERT_FALSE(sshConfig_.empty()) << share->err();

  // The files name the bound address, not the requested port 0.
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  ASSERT_NE(port, "0");
  EXPECT_EQ(addr_, "127.0.0.1:" + port);
  EXPECT_EQ(sshConfig_, dir_ / "ssh_config");
  EXPECT_EQ(testsupport::readFileText(sshConfig_),
            "# Generated by \"master serve\"; valid while the share is running.\n"
            "Host agent\n  HostName 127.0.0.1\n  Port " +
                port + "\n  User master\n  IdentityFile \"" + (dir_ / "operator") +
                "\"\n  IdentitiesOnly yes\n  UserKnownHostsFile \"" + (dir_ / "known_hosts_local") +
                "\"\n  StrictHostKeyChecking yes\n");
  const std::string known = testsupport::readFileText(dir_ / "known_hosts_local");
  EXPECT_TRUE(known.starts_with("[127.0.0.1]:" + port + " ssh-ed25519 AAAA")) << known;
  EXPECT_EQ(std::count(known.begin(), known.end(), '\n'), 1);
  for (const std::string& f : std::vector<std::string>{sshConfig_, dir_ / "known_hosts_local"}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_TRUE(share->err().find("\nAgent " + code + " freigegeben auf " + addr_ +
                                ". Verbinden mit:\n\n  ssh -F \"" + sshConfig_ +
                                "\" agent [Befehl]\n\nJeder Befehl wird hier angezeigt. q + Enter "
                                "oder Strg+C beendet die Freigabe.\n\n") != std::string::npos)
      << share->err();

  exerciseShare(*share);

  // An end by a signal reaches ssh as such.
  auto killed = ssh({"-v", "agent", "kill -TERM $$"});
  EXPECT_EQ(killed.status, 255) << killed.err;
  EXPECT_NE(killed.err.find("exit-signal"), std::string::npos) << killed.err;

  // scp in both directions (the sftp protocol under OpenSSH 9).
  const std::string small = randomBytes(300000, 3);
  testsupport::writeFileText(dir_ / "scp.bin", small);
  auto up =
      tool("/usr/bin/scp", {"-F", sshConfig_, dir_ / "scp.bin", "agent:" + (dir_ / "scp2.bin")});
  EXPECT_EQ(up.status, 0) << up.err;
  auto down =
      tool("/usr/bin/scp", {"-F", sshConfig_, "agent:" + (dir_ / "scp2.bin"), dir_ / "scp3.bin"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(testsupport::readFileText(dir_ / "scp3.bin") == small);

  // The operator's key gets in under any user name.
  auto anyUser = ssh({"-l", "somebody-else", "agent", "echo in"});
  EXPECT_EQ(anyUser.status, 0) << anyUser.err;
  EXPECT_EQ(anyUser.out, "in\n");

  share->type("q\n");
  ASSERT_TRUE(share->waitExit().has_value());
  EXPECT_TRUE(share->err().ends_with("Freigabe beendet.\n")) << share->err();
}

TEST_F(Serve, ForwardingIsRefusedWhileSessionsWork) {
  auto agent = startAgent();
  auto share = startShare(agent->field("code"));
  ASSERT_FALSE(sshConfig_.empty()) << share->err();

  // Stdio forwarding opens a direct-tcpip channel at once.
  auto stdio = ssh({"-W", "127.0.0.1:22", "agent"});
  EXPECT_NE(stdio.status, 0);
  EXPECT_NE(stdio.err.find("only session channels are supported"), std::string::npos) << stdio.err;

  // Local forwarding next to a session on the same connection: the forward is refused, the
  // session goes on. A connection to the forwarded port triggers the channel open.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string fwdPort = std::to_string(ntohs(a.sin_port));
  close(probe);
  std::thread poke([&] {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int s = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char c;
        [[maybe_unused]] auto n = read(s, &c, 1);  // until ssh closes it
        close(s);
        return;
      }
      close(s);
    }
  });
  auto fwd = ssh({"-L", fwdPort + ":127.0.0.1:9", "agent", "sleep 2; echo alive"});
  poke.join();
  EXPECT_EQ(fwd.status, 0) << fwd.err;
  EXPECT_EQ(fwd.out, "alive\n");
  EXPECT_NE(fwd.err.find("only session channels are supported"), std::string::npos) << fwd.err;
}

TEST_F(Serve, OtherKeysAreRefused) {
  auto agent = startAgent();
  auto share = startShare(agent->field("code"));
  ASSERT_FALSE(sshConfig_.empty()) << share->err();
  for (const char* name : {"stranger1", "stranger2", "stranger3", "stranger4"}) keygen(name);

  // Without the generated configuration, so that only the given keys are offered.
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  auto offering = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"-F", "/dev/null",
                                     "-o", "BatchMode=yes",
                                     "-o", "IdentitiesOnly=yes",
                                     "-o", "UserKnownHostsFile=" + (dir_ / "known_hosts_local"),
                                     "-o", "StrictHostKeyChecking=yes",
                                     "-p", port,
                                     "-v"};
    for (const auto& k : keys) {
      args.push_back("-i");
      args.push_back(dir_ / k);
    }
    args.push_back("127.0.0.1");
    args.push_back("echo in");
    return tool(kSsh, args);
  };
  auto one = offering({"stranger1"});
  EXPECT_EQ(one.status, 255);
  EXPECT_NE(one.err.find("Permission denied"), std::string::npos) << one.err;

  // With four keys to offer, the connection ends after the third refusal, so neither the
  // fourth stranger nor the operator's key after it is tried.
  auto many = offering({"stranger1", "stranger2", "stranger3", "stranger4", "operator"});
  EXPECT_EQ(many.status, 255);
  EXPECT_EQ(many.out, "");
  EXPECT_NE(many.err.find("Offering public key: " + (dir_ / "stranger3")), std::string::npos)
      << many.err;
  EXPECT_EQ(many.err.find("Offering public key: " + (dir_ / "stranger4")), std::string::npos)
      << many.err;
  EXPECT_NE(many.err.find("too many authentication failures"), std::string::npos) << many.err;

  // The operator's key alone gets in.
  auto own = offering({"operator"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "in\n");
  // Nothing about failed logins reaches the console.
  EXPECT_EQ(share->err().find("stranger"), std::string::npos);
}

// The peak resident memory of a process, in KiB.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(Serve, SlowReaderHoldsTheAgentBack) {
  auto agent = startAgent();
  auto share = startShare(agent->field("code"));
  ASSERT_FALSE(sshConfig_.empty()) << share->err();
  ASSERT_EQ(ssh({"agent", "true"}).status, 0);
  const long before = peakKiB(share->pid());
  // 64 MiB that the local reader only starts taking after a pause: the SSH windows hold the
  // agent back meanwhile, so the share buffers a few MiB at most.
  auto r = tool("/bin/sh", {"-c", "ssh -F '" + sshConfig_ +
                                      "' agent 'head -c 67108864 /dev/zero' | "
                                      "{ sleep 3; wc -c; }"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find_first_not_of(' '), r.out.find("67108864"));
  const long after = peakKiB(share->pid());
  EXPECT_LT(after - before, testsupport::memoryBoundKiB(32 * 1024))
      << before << " KiB before, " << after << " KiB after";
}

TEST_F(Serve, EveryWayToEndTheShare) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  struct Case {
    std::string name;
    std::function<void(BackgroundProcess&)> end;
  } cases[] = {
      {"q", [](BackgroundProcess& p) { p.type("q\n"); }},
      {"Q with blanks", [](BackgroundProcess& p) { p.type("other\n  Q \n"); }},
      {"end of input", [](BackgroundProcess& p) { p.closeInput(); }},
      {"Ctrl+C", [](BackgroundProcess& p) { p.signalProcess(SIGINT); }},
  };
  for (const auto& c : cases) {
    auto share = startShare(code);
    ASSERT_FALSE(sshConfig_.empty()) << c.name << share->err();
    c.end(*share);
    auto status = share->waitExit();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 0) << c.name << share->err();
    EXPECT_TRUE(share->err().ends_with("Freigabe beendet.\n")) << c.name << share->err();
  }
}

TEST_F(Serve, LinkEndEndsTheShare) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  auto share = startShare(code);
  ASSERT_FALSE(sshConfig_.empty()) << share->err();
  ASSERT_EQ(control("forget"), "ok");
  ASSERT_EQ(control("drop"), "ok");
  auto status = share->waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << share->err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(share->err().find("Fehler: Verbindung zum Agent " + code +
                              " beendet: Wiederanmeldung ohne TOTP nicht möglich"),
            std::string::npos)
      << share->err();
  EXPECT_EQ(share->err().find("Freigabe beendet."), std::string::npos) << share->err();
}

// Any local account can open connections to the share. Hundreds of them that never log in
// neither pile up threads and descriptors in the console nor keep the operator's ssh out.
TEST_F(Serve, IdleLocalConnectionsDoNotLockTheOperatorOut) {
  auto agent = startAgent();
  auto share = startShare(agent->field("code"));
  ASSERT_FALSE(sshConfig_.empty()) << share->err();
  const std::string proc = "/proc/" + std::to_string(share->pid());
  auto entries = [](const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  };
  const size_t fdsBefore = entries(proc + "/fd");
  const size_t threadsBefore = entries(proc + "/task");

  const uint16_t port = static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) {
    const int fd = testsupport::connectLoopback(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto r = ssh({"-o", "ConnectTimeout=20", "agent", "echo ok"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  // Ten connections may wait to log in, at two threads and two descriptors each.
  EXPECT_LE(entries(proc + "/fd"), fdsBefore + 30);
  EXPECT_LE(entries(proc + "/task"), threadsBefore + 30);
  for (int fd : idle) ::close(fd);
}

TEST_F(Serve, NewSessionsWaitOutAReconnection) { checkReconnection(); }

TEST_F(Serve, TakenAddressAndNonLoopbackListen) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  auto first = startShare(code);
  ASSERT_FALSE(addr_.empty()) << first->err();

  // A second share (of another agent) on the same address, configured in another directory,
  // fails at listening and writes nothing there.
  auto other = startAgent();
  ::mkdir((dir_ / "second").c_str(), 0700);
  writeConfig(dir_ / "second/master.json", testsupport::readFileText(dir_ / "relay_host.pub"));
  auto second = master({"serve", "-listen", addr_, other->field("code")}, "123456\n",
                       dir_ / "second/master.json");
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(
      second.err.ends_with("Fehler: listen tcp " + addr_ + ": bind: Address already in use\n"))
      << second.err;
  EXPECT_FALSE(exists(dir_ / "second/ssh_config"));
  EXPECT_FALSE(exists(dir_ / "second/known_hosts_local"));

  // A non-loopback address is refused before any login.
  for (std::string listen : {"0.0.0.0:2200", "LOCALHOST:2200", ":2200"}) {
    auto r = master({"serve", "-listen", listen, code}, "123456\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Fehler: serve: -listen " + listen + " ist keine Loopback-Adresse\n");
  }
}

// The same over a WebSocket connection to the relay.
class ServeOverWebSocket : public Serve {
 protected:
  ServeOverWebSocket() { overWebSocket_ = true; }
};

TEST_F(ServeOverWebSocket, ToolsAndReconnection) {
  ASSERT_TRUE(relayAddr_.starts_with("ws://"));
  auto agent = startAgent();
  auto share = startShare(agent->field("code"));
  ASSERT_FALSE(sshConfig_.empty()) << share->err();
  exerciseShare(*share);
  share->type("q\n");
  ASSERT_TRUE(share->waitExit().has_value());
  checkReconnection();
}

// OpenSSH's sshd as the agent behind the stand-in agent.
class ServeSshd : public Serve {
 protected:
  void SetUp() override {
    Serve::SetUp();
    ::mkdir("/run/sshd", 0755);
    keygen("sshd_host");
    testsupport::writeFileText(dir_ / "authorized_keys",
                               testsupport::readFileText(dir_ / "operator.pub"));
    testsupport::writeFileText(
        dir_ / "sshd_config",
        "AuthorizedKeysFile " + (dir_ / "authorized_keys") +
            "\nStrictModes no\nUsePAM no\nPidFile none\nLogLevel ERROR\n"
            "PermitRootLogin prohibit-password\nSubsystem sftp /usr/lib/openssh/sftp-server\n"
            "HostKey " +
            (dir_ / "sshd_host") + "\n");
    passwd* pw = getpwuid(getuid());
    writeConfig(dir_ / "master.json", testsupport::readFileText(dir_ / "relay_host.pub"),
                pw ? pw->pw_name : "root");
    agent_ = startAgent(
        {"-hostkey", dir_ / "sshd_host", "-inetd",
         "/usr/sbin/sshd -i -f " + (dir_ / "sshd_config") + " -E " + (dir_ / "sshd.log")});
  }
  std::unique_ptr<testsupport::Child> agent_;
};

TEST_F(ServeSshd, ToolsWorkThroughTheShare) {
  auto share = startShare(agent_->field("code"));
  ASSERT_FALSE(sshConfig_.empty()) << share->err();
  exerciseShare(*share);
  // An interactive session with a terminal.
  auto tty = ssh({"-tt", "agent"}, "tty; exit 4\n");
  EXPECT_EQ(tty.status, 4) << tty.err;
  EXPECT_NE(tty.out.find("/dev/pts/"), std::string::npos) << tty.out;
  share->type("q\n");
  ASSERT_TRUE(share->waitExit().has_value());
}

}  // namespace
