// The share's local SSH server in one process: our SSH client as the local tool, our SSH
// server (the session server of the SSH tests) as the agent, and the real listener on loopback.
#include "master/local_server.h"

#include "master/rdp.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ssh/client.h"
#include "ssh/messages.h"
#include "ssh/session.h"
#include "ssh/socket_stream.h"
#include "ssh/ssh_test_util.h"
#include "support/tcp_echo.h"

namespace {

// An agent reached over a socket pair: our server on one end, our client (the "inner
// connection") on the other. `serve` runs on the agent side's connection.
struct Agent {
  explicit Agent(std::function<void(std::shared_ptr<ssh::ServerConn>)> serve) {
    auto [a, b] = sshtest::streamPair();
    hostKey = ssh::generateEd25519();
    std::thread server([&, a = a] {
      ssh::ServerConfig cfg;
      cfg.hostKeys = {hostKey};
      cfg.auth.publicKey = [](const ssh::PublicKeyRequest&) { return ssh::AuthDecision::Accept; };
      cfg.mux.channelTypes = {"session", "direct-tcpip"};
      auto conn = ssh::Server(cfg).accept(a);
      if (conn) side = *conn;
    });
    ssh::ClientConfig cc;
    cc.user = "tech";
    cc.auth = {ssh::AuthMethod::publicKeys({ssh::generateEd25519()})};
    cc.hostKeyCallback = [](const ssh::PublicKey&) { return base::Error(); };
    auto client = ssh::Client::connect(b, cc);
    server.join();
    if (!client || !side) throw std::runtime_error("agent handshake failed");
    inner = *client;
    worker = std::thread([this, serve = std::move(serve)] { serve(side); });
  }
  ~Agent() {
    inner->close();
    side->close();
    worker.join();
  }
  ssh::Signer hostKey;
  std::shared_ptr<ssh::ServerConn> side;
  std::shared_ptr<ssh::Client> inner;
  std::thread worker;
};

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<Agent>([](std::shared_ptr<ssh::ServerConn> c) {
      sshtest::SessionServer sessions(c);
      c->wait();
    });
    operatorKey_ = ssh::generateEd25519();
  }
  void TearDown() override {
    if (listener_) listener_->close();
    if (serving_.joinable()) serving_.join();
    // Close joins every connection and session thread, so none runs into the end of the
    // process, where the program's fixed errors are already destroyed; and none of them may
    // keep the server alive.
    if (server_) server_->Close();
    for (int i = 0; i < 1000 && server_ && server_.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(!server_ || server_.use_count() == 1) << "a connection thread is still running";
  }

  // Makes the server (optionally with a password) and starts serving on a free port.
  void start(std::optional<std::string> password = std::nullopt,
             master::LocalServer::LoginLimits limits = {}) {
    auto s = master::LocalServer::NewLocalServer(
        [this]() -> std::shared_ptr<ssh::Connection> { return agent_->inner; },
        operatorKey_.publicKey());
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    if (password) server_->AllowPassword(*password);
    server_->SetLoginLimits(limits);
    server_->Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    auto l = transport::TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    serving_ = std::thread([this] { serveResult_ = server_->Serve(*listener_); });
  }

  base::Result<std::shared_ptr<ssh::Client>> dial(std::vector<ssh::AuthMethod> auth,
                                                  const std::string& user = "anyone") {
    auto s = ssh::dialTCP("127.0.0.1", listener_->port(), std::chrono::seconds(5));
    if (!s) return s.error();
    ssh::ClientConfig cc;
    cc.user = user;
    cc.auth = std::move(auth);
    cc.hostKeyCallback = [want = server_->HostKey()](const ssh::PublicKey& k) {
      return k == want ? base::Error() : base::Error::New("unexpected host key");
    };
    return ssh::Client::connect(std::shared_ptr<ssh::Stream>(std::move(*s)), cc);
  }
  std::shared_ptr<ssh::Client> dialOperator() {
    auto c = dial({ssh::AuthMethod::publicKeys({operatorKey_})});
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Runs `command` in a new session and returns its output and exit report.
  static std::pair<std::string, base::Result<ssh::ExitStatus>> run(ssh::Client& c,
                                                                   const std::string& command) {
    auto s = c.newSession();
    if (!s) return {"", s.error()};
    if (base::Error err = s->exec(command)) return {"", err};
    std::string out = sshtest::readAll(s->stdoutStream());
    return {out, s->wait()};
  }

  std::unique_ptr<Agent> agent_;
  ssh::Signer operatorKey_;
  std::shared_ptr<master::LocalServer> server_;
  std::unique_ptr<transport::TcpListener> listener_;
  std::thread serving_;
  base::Error serveResult_ = base::Error::New("still serving");
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(LocalServerTest, MirrorsSessionsOntoTheAgent) {
  start();
  auto c = dialOperator();
  auto [out, exit] = run(*c, "say hello");
  EXPECT_EQ(out, "hello\n");
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->status, 0u);
  auto [none, seven] = run(*c, "exit 7");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->status, 7u);

  // Input and its end reach the agent; the output flows back in full.
  auto s = c->newSession();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->exec("sha256"));
  const std::string hex = sshtest::sendPattern(s->stdinStream(), 3 * 1024 * 1024 + 5);
  ASSERT_FALSE(s->stdinStream().closeWrite());
  EXPECT_EQ(sshtest::readAll(s->stdoutStream()), std::to_string(3 * 1024 * 1024 + 5) + " " + hex);
  EXPECT_TRUE(s->wait());
}

TEST_F(LocalServerTest, LogsCommandsAndShells) {
  start();
  auto c = dialOperator();
  auto s = c->newSession();
  ASSERT_TRUE(s);
  auto request = [&](const std::string& type, const ssh::Bytes& payload) {
    return s->channel().sendRequest(type, true, payload);
  };
  auto execPayload = [](std::string_view cmd) { return ssh::Writer().string(cmd).bytes(); };
  ssh::Bytes trailing = execPayload("no-such-command");
  trailing.push_back(0);
  // Refused by the agent, which runs none of these, yet forwarded and logged as they came.
  EXPECT_TRUE(request(
      "pty-req", ssh::Writer().string("xterm").u32(80).u32(24).u32(0).u32(0).string("").bytes()));
  request("exec", execPayload("ls -la"));
  request("exec", execPayload("echo \"quoted\"\nnext\\line"));
  request("exec", trailing);
  request("shell", {});
  request("subsystem", ssh::Writer().string("nope").bytes());
  EXPECT_EQ(log(), (std::vector<std::string>{"Befehl: \"ls -la\"",
                                             "Befehl: \"echo \\\"quoted\\\"\\nnext\\\\line\"",
                                             "interaktive Shell geöffnet"}));
}

TEST_F(LocalServerTest, RefusesEverythingButSessions) {
  start();
  auto c = dialOperator();
  auto tunnel = c->dialDirectTcpip("127.0.0.1", 22);
  ASSERT_FALSE(tunnel);
  auto refusal = ssh::asOpenChannelError(tunnel.error());
  ASSERT_TRUE(refusal) << tunnel.error().message();
  EXPECT_EQ(refusal->reason, ssh::kOpenUnknownChannelType);
  EXPECT_EQ(refusal->message, "only session channels are supported");

  auto global = c->sendRequest("tcpip-forward", true, ssh::Writer().string("").u32(0).bytes());
  ASSERT_TRUE(global);
  EXPECT_FALSE(global->ok);
  EXPECT_TRUE(global->payload.empty());

  // The same connection still runs sessions.
  EXPECT_EQ(run(*c, "say still").first, "still\n");
}

TEST_F(LocalServerTest, Authentication) {
  start("s3cret-pass");
  auto password = [](std::string pw) {
    return ssh::AuthMethod::password([pw]() -> base::Result<std::string> { return pw; });
  };
  EXPECT_TRUE(dial({password("s3cret-pass")}));
  EXPECT_FALSE(dial({password("s3cret-pasS")}));
  EXPECT_FALSE(dial({password("s3cret-pas")}));
  // The operator's key under any name; another key not.
  EXPECT_TRUE(dial({ssh::AuthMethod::publicKeys({operatorKey_})}, "root"));
  auto other = dial({ssh::AuthMethod::publicKeys({ssh::generateEd25519()})});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("unable to authenticate"), std::string::npos);

  // Three failed attempts end the connection: a fourth key is never tried.
  std::vector<ssh::Signer> strangers;
  for (int i = 0; i < 4; ++i) strangers.push_back(ssh::generateEd25519());
  strangers.push_back(operatorKey_);
  EXPECT_FALSE(dial({ssh::AuthMethod::publicKeys(strangers)}));
}

TEST_F(LocalServerTest, NoPasswordWithoutAllowPassword) {
  start();
  EXPECT_FALSE(dial(
      {ssh::AuthMethod::password([]() -> base::Result<std::string> { return std::string(""); })}));
}

TEST_F(LocalServerTest, AgentRefusalsAndADeadInnerConnection) {
  // An agent that refuses every session with its own reason and text.
  agent_ = std::make_unique<Agent>([](std::shared_ptr<ssh::ServerConn> c) {
    for (;;) {
      auto in = c->acceptChannel("session");
      if (!in) return;
      in->reject(ssh::kOpenAdministrativelyProhibited, "no sessions today");
    }
  });
  start();
  auto c = dialOperator();
  auto refused = c->newSession();
  ASSERT_FALSE(refused);
  auto r = ssh::asOpenChannelError(refused.error());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, ssh::kOpenAdministrativelyProhibited);
  EXPECT_EQ(r->message, "no sessions today");

  agent_->inner->close();
  auto down = c->newSession();
  ASSERT_FALSE(down);
  r = ssh::asOpenChannelError(down.error());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, ssh::kOpenConnectFailed);
  EXPECT_EQ(r->message, "connection to the agent is down, reconnecting: ssh: connection closed");
}

TEST_F(LocalServerTest, ServeEndsWithoutErrorWhenTheListenerCloses) {
  start();
  auto c = dialOperator();
  listener_->close();
  serving_.join();
  EXPECT_FALSE(serveResult_) << serveResult_.message();
  // The connection accepted before lives on.
  EXPECT_EQ(run(*c, "say alive").first, "alive\n");
}

}  // namespace

namespace {

TEST_F(LocalServerTest, MisbehavingClientsDoNotDisturbOthers) {
  start();
  // Garbage instead of a version line: the connection is closed.
  auto garbage = ssh::dialTCP("127.0.0.1", listener_->port(), std::chrono::seconds(5));
  ASSERT_TRUE(garbage);
  ASSERT_FALSE((*garbage)->write(ssh::asBytes("GET / HTTP/1.0\r\n\r\n")));
  // A connection that never says anything stays open without holding anyone up.
  auto silent = ssh::dialTCP("127.0.0.1", listener_->port(), std::chrono::seconds(5));
  ASSERT_TRUE(silent);
  // Returns once the server has closed it (a reset may swallow our version line).
  std::string seen = sshtest::readAll(**garbage);
  EXPECT_EQ(seen.find("HTTP"), std::string::npos) << seen;

  auto c = dialOperator();
  // Floods of global requests are refused one by one; the connection goes on.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(c->sendRequest("flood@test", false));
  for (int i = 0; i < 100; ++i) {
    auto r = c->sendRequest("flood@test", true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
  }
  // A huge command is forwarded (the agent refuses it) and logged whole, escaped.
  const std::string huge(200 * 1024, 'x');
  auto s = c->newSession();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->exec(huge));
  EXPECT_EQ(log().back(), "Befehl: \"" + huge + "\"");
  s->close();
  EXPECT_EQ(run(*c, "say fine").first, "fine\n");
}

TEST_F(LocalServerTest, SessionsPerConnectionAreBounded) {
  start();
  auto c = dialOperator();
  std::vector<ssh::Session> open;
  int refused = 0;
  for (size_t i = 0; i < master::LocalServer::kMaxSessionsPerConnection + 20; ++i) {
    auto s = c->newSession();
    if (s) {
      open.push_back(std::move(*s));
      continue;
    }
    auto r = ssh::asOpenChannelError(s.error());
    ASSERT_TRUE(r) << s.error().message();
    EXPECT_EQ(r->reason, ssh::kOpenResourceShortage);
    ++refused;
  }
  EXPECT_EQ(open.size(), master::LocalServer::kMaxSessionsPerConnection);
  EXPECT_EQ(refused, 20);
  // Once they are closed, new sessions run again.
  for (auto& s : open) s.close();
  open.clear();
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    auto [out, exit] = run(*c, "say again");
    ran = out == "again\n";
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ran);
}

}  // namespace

namespace {

size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A bare TCP connection that never says a word: one descriptor on our side.
int idleConnection(uint16_t port) {
  const int fd = testsupport::connectLoopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  return fd;
}

// Whether the server closed `fd` within `limit` (whatever it sent before).
bool closedByServer(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

TEST_F(LocalServerTest, IdleConnectionsNeitherPileUpNorLockTheOperatorOut) {
  const master::LocalServer::LoginLimits limits{.maxPending = 10};
  start(std::nullopt, limits);
  const size_t fdsBefore = entriesIn("/proc/self/fd");
  const size_t threadsBefore = entriesIn("/proc/self/task");

  constexpr size_t kIdle = 300;
  std::vector<int> idle;
  for (size_t i = 0; i < kIdle; ++i) idle.push_back(idleConnection(listener_->port()));
  // Accepted after all of them, and let in at once.
  auto c = dialOperator();
  EXPECT_EQ(run(*c, "say ok").first, "ok\n");

  // Only the newest idle connections are still waiting to log in; the others were pushed
  // out. Per waiting connection the server spends at most two threads and two descriptors.
  const size_t fdsServer = entriesIn("/proc/self/fd") - fdsBefore - kIdle;
  const size_t threadsServer = entriesIn("/proc/self/task") - threadsBefore;
  EXPECT_LE(fdsServer, 2 * limits.maxPending + 10);
  EXPECT_LE(threadsServer, 2 * limits.maxPending + 15);
  size_t closed = 0;
  for (size_t i = 0; i + limits.maxPending < kIdle; ++i) {
    closed += closedByServer(idle[i], std::chrono::seconds(10));
  }
  EXPECT_EQ(closed, kIdle - limits.maxPending);
  for (int fd : idle) ::close(fd);
}

// Tools that open many connections at once (parallel scp, a script's fan-out) all get in: the
// cap on connections not yet logged in is well above such a burst.
TEST_F(LocalServerTest, ABurstOfParallelLoginsAllGetIn) {
  start();
  constexpr size_t kLogins = 50;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kLogins; ++i) {
    clients.emplace_back([&] {
      auto c = dial({ssh::AuthMethod::publicKeys({operatorKey_})});
      if (c) return;
      std::lock_guard lock(mu);
      failures.push_back(c.error().message());
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kLogins
                                << " failed, first: " << failures.front();
}

TEST_F(LocalServerTest, LoginGraceTimeClosesSilentConnectionsOnly) {
  start(std::nullopt, {.maxPending = 10, .graceTime = std::chrono::milliseconds(500)});
  auto c = dialOperator();
  const int silent = idleConnection(listener_->port());
  EXPECT_TRUE(closedByServer(silent, std::chrono::seconds(10)));
  ::close(silent);
  // A connection that logged in is not held to the grace time.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(run(*c, "say still here").first, "still here\n");
}

TEST_F(LocalServerTest, CloseEndsConnectionsAndJoinsTheirThreads) {
  // The inner connection starts its own reader on first use; that one is the link's.
  {
    auto warm = agent_->inner->openChannel("session");
    ASSERT_TRUE(warm);
    warm->close();
  }
  const size_t threadsBefore = entriesIn("/proc/self/task");
  start();
  {
    auto c = dialOperator();
    auto s = c->newSession();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->exec("sha256"));  // waits for input that never comes
    const int silent = idleConnection(listener_->port());
    // Its version line shows that the server has taken it in.
    char version[8];
    ASSERT_EQ(::recv(silent, version, sizeof version, MSG_WAITALL), 8);
    listener_->close();
    serving_.join();
    server_->Close();
    // Both clients learn of it at once.
    EXPECT_FALSE(s->wait());
    EXPECT_TRUE(closedByServer(silent, std::chrono::seconds(10)));
    ::close(silent);
    c->close();
  }
  // The server's threads are joined; the agent's session ends as its channel is closed.
  size_t threads = entriesIn("/proc/self/task");
  for (int i = 0; i < 500 && threads > threadsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = entriesIn("/proc/self/task");
  }
  EXPECT_LE(threads, threadsBefore);
}

// The remote-desktop tunnel's owner: its end closes the connections it carries and joins their
// threads, so nothing it started outlives it.
TEST(RDPTunnel, ItsEndEndsItsConnections) {
  Agent agent([](std::shared_ptr<ssh::ServerConn> c) {
    std::vector<std::thread> echoes;
    for (;;) {
      auto in = c->acceptChannel("direct-tcpip");
      if (!in) break;
      auto ch = in->accept();
      if (!ch) continue;
      echoes.emplace_back([ch = std::move(*ch)]() mutable {
        std::array<uint8_t, 1024> buf;
        for (;;) {
          auto n = ch.read(buf);
          if (!n || *n == 0 || ch.write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        ch.close();
      });
    }
    for (auto& t : echoes) t.join();
  });
  auto l = transport::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  std::shared_ptr<transport::TcpListener> listener = std::move(*l);
  const uint16_t port = listener->port();
  auto tunnel = std::make_unique<master::RDPTunnel>(
      listener, [&]() -> std::shared_ptr<ssh::Connection> { return agent.inner; },
      [](const base::Error& err) { ADD_FAILURE() << err.message(); });

  const int fd = idleConnection(port);
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  char back[4];
  ASSERT_EQ(::recv(fd, back, sizeof back, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(back, 4), "ping");

  tunnel.reset();
  EXPECT_TRUE(closedByServer(fd, std::chrono::seconds(10)));
  ::close(fd);
  // The tunnel kept no hold on the listener.
  EXPECT_EQ(listener.use_count(), 1);
}

}  // namespace
