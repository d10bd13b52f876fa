// The WebSocket path of Dial against a real Beast server on loopback: message framing,
// subprotocol, close codes, TLS with a test CA, time limits and cancellation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "ssh/socket_stream.h"
#include "support/process.h"
#include "support/ws_test_server.h"
#include "transport/dial.h"
#include "transport/transport_test_util.h"
#include "transport/websocket.h"

namespace transport {
namespace {

using testing::pattern;
using testing::readExactly;
using testing::ScopedEnv;
using testing::writeText;
using testsupport::WsPeer;
using testsupport::WsServerOptions;
using testsupport::WsTestServer;

constexpr auto kWait = std::chrono::seconds(20);  // guards against hangs only

// What a server script saw, for the test thread to check after the script ended.
struct Seen {
  std::mutex mu;
  std::string offered;
  std::vector<WsPeer::Message> messages;  // the last one is the close
  base::Event ended;

  void record(const WsPeer::Message& m) {
    std::lock_guard lock(mu);
    messages.push_back(m);
  }
  WsPeer::Message last() {
    std::lock_guard lock(mu);
    return messages.empty() ? WsPeer::Message{} : messages.back();
  }
};

// A script that echoes every message until the client closes.
std::function<void(WsPeer&)> echo(Seen& seen) {
  return [&seen](WsPeer& p) {
    {
      std::lock_guard lock(seen.mu);
      seen.offered = p.offeredProtocols;
    }
    for (;;) {
      auto m = p.read();
      seen.record(m);
      if (m.closed) break;
      p.sendBinary(m.data);
    }
    seen.ended.signal();
  };
}

base::Context bg() { return base::Context::background(); }

TEST(WebSocket, RoundTripOneMessagePerWrite) {
  Seen seen;
  WsTestServer server({.handler = echo(seen)});
  auto dialCtx = base::Context::withCancel(bg());
  auto c = Dial(dialCtx, fmt::format("ws://127.0.0.1:{}/relay?x=1", server.port()));
  ASSERT_TRUE(c.ok()) << base::errorText(c.error());
  dialCtx.cancel();  // the stream does not depend on the dial's context
  EXPECT_EQ((*c)->localAddr(), Addr("local"));
  EXPECT_EQ((*c)->remoteAddr(), Addr(fmt::format("127.0.0.1:{}", server.port())));

  const size_t sizes[] = {1, 1000, 100000, (3u << 20) + 5};
  for (size_t n : sizes) {
    std::string data = pattern(n, static_cast<unsigned>(n));
    ASSERT_FALSE(writeText(**c, data));
    // Small reads: one message is delivered over many reads.
    EXPECT_EQ(readExactly(**c, n, 7777), data) << n;
  }
  (*c)->close();
  ASSERT_TRUE(seen.ended.waitFor(kWait));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.offered, "corvane.v1");
  ASSERT_EQ(seen.messages.size(), std::size(sizes) + 1);
  for (size_t i = 0; i < std::size(sizes); i++) {
    EXPECT_TRUE(seen.messages[i].binary);
    EXPECT_EQ(seen.messages[i].data.size(), sizes[i]);
  }
  EXPECT_TRUE(seen.messages.back().closed);
  EXPECT_EQ(seen.messages.back().closeCode, 1000);
  EXPECT_EQ(seen.messages.back().closeReason, "");
}

TEST(WebSocket, AfterCloseReadsEndAndWritesFail) {
  Seen seen;
  WsTestServer server({.handler = echo(seen)});
  auto c = Dial(bg(), fmt::format("ws://localhost:{}/", server.port()));
  ASSERT_TRUE(c.ok()) << base::errorText(c.error());
  EXPECT_EQ((*c)->remoteAddr(), Addr(fmt::format("localhost:{}", server.port())));
  // A reader blocked at close time wakes with end of stream.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*c)->close();
  });
  uint8_t b[16];
  auto r = (*c)->read(b);
  closer.join();
  ASSERT_TRUE(r.ok()) << base::errorText(r.error());
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(writeText(**c, "x"));
  EXPECT_TRUE((*c)->closeWrite());  // a WebSocket has no half close
  ASSERT_TRUE(seen.ended.waitFor(kWait));
  EXPECT_EQ(seen.last().closeCode, 1000);
}

TEST(WebSocket, SubprotocolMustBeSelected) {
  const std::optional<std::string> answers[] = {std::nullopt, std::string("other.v2")};
  for (const auto& answer : answers) {
    Seen seen;
    WsTestServer server({.subprotocol = answer, .handler = [&](WsPeer& p) {
                           seen.record(p.read());
                           seen.ended.signal();
                         }});
    auto c = Dial(bg(), fmt::format("ws://127.0.0.1:{}/ws", server.port()));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              fmt::format("dial websocket 127.0.0.1:{}: relay did not negotiate the corvane.v1 "
                          "subprotocol",
                          server.port()));
    EXPECT_TRUE(base::is(c.error(), ErrNoSubprotocol));
    ASSERT_TRUE(seen.ended.waitFor(kWait));
    EXPECT_TRUE(seen.last().closed);
    EXPECT_EQ(seen.last().closeCode, 1002);
    EXPECT_EQ(seen.last().closeReason, "subprotocol not negotiated");
  }
}

TEST(WebSocket, TextMessageIsAProtocolViolation) {
  Seen seen;
  WsTestServer server({.handler = [&](WsPeer& p) {
    p.sendBinary("bin");
    p.sendText("hello");
    seen.record(p.read());
    seen.ended.signal();
  }});
  auto c = Dial(bg(), fmt::format("ws://127.0.0.1:{}/", server.port()));
  ASSERT_TRUE(c.ok()) << base::errorText(c.error());
  EXPECT_EQ(readExactly(**c, 3), "bin");
  const std::string want = "unexpected frame type read (expected MessageBinary): MessageText";
  uint8_t b[64];
  for (int i = 0; i < 2; i++) {  // the error stays
    auto r = (*c)->read(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  }
  ASSERT_TRUE(seen.ended.waitFor(kWait));
  EXPECT_EQ(seen.last().closeCode, 1003);
  EXPECT_EQ(seen.last().closeReason, want);
}

TEST(WebSocket, PeerCloseStatusDecidesEndOfStream) {
  struct Case {
    uint16_t code;
    std::string error;  // empty: end of stream
  };
  const Case cases[] = {
      {1000, ""},
      {1001, ""},
      {1011, R"(websocket: closed by the peer with status 1011 and reason "bye")"},
      {4000, R"(websocket: closed by the peer with status 4000 and reason "bye")"},
  };
  for (const auto& c : cases) {
    WsTestServer server({.handler = [&](WsPeer& p) {
      p.sendBinary("last words");
      p.close(c.code, "bye");
    }});
    auto conn = Dial(bg(), fmt::format("ws://127.0.0.1:{}/", server.port()));
    ASSERT_TRUE(conn.ok()) << base::errorText(conn.error());
    EXPECT_EQ(readExactly(**conn, 10), "last words") << c.code;
    uint8_t b[16];
    auto r = (*conn)->read(b);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.code << ": " << base::errorText(r.error());
      EXPECT_EQ(*r, 0u);
    } else {
      ASSERT_FALSE(r.ok()) << c.code;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A relay that sends its close and leaves TCP open: the close alone ends the stream (end of
// stream for 1000 and 1001, the close error otherwise) and is answered with the same status.
TEST(WebSocket, PeerCloseEndsTheStreamWhileTCPStaysOpen) {
  struct Case {
    uint16_t code;
    std::string error;  // empty: end of stream
  };
  const Case cases[] = {
      {1000, ""},
      {1001, ""},
      {1002, R"(websocket: closed by the peer with status 1002 and reason "bye")"},
      {4000, R"(websocket: closed by the peer with status 4000 and reason "bye")"},
  };
  for (const auto& c : cases) {
    base::Event release, answered;
    std::atomic<uint16_t> answer{0};
    WsTestServer server({.handler = [&](WsPeer& p) {
      p.sendCloseFrame(c.code, "bye");
      answer = p.readCloseAnswer();
      answered.signal();
      release.waitFor(kWait);  // TCP stays open until the test has its answer
    }});
    auto conn = Dial(bg(), fmt::format("ws://127.0.0.1:{}/", server.port()));
    ASSERT_TRUE(conn.ok()) << base::errorText(conn.error());
    base::Event readDone;
    base::Result<size_t> r = size_t(99);
    std::thread reader([&] {
      uint8_t b[16];
      r = (*conn)->read(b);
      readDone.signal();
    });
    // Before the fix the read ended only with the TCP connection, i.e. after `release`.
    EXPECT_TRUE(readDone.waitFor(std::chrono::seconds(10))) << c.code;
    release.signal();
    reader.join();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.code << ": " << base::errorText(r.error());
      EXPECT_EQ(*r, 0u) << c.code;
    } else {
      ASSERT_FALSE(r.ok()) << c.code;
      EXPECT_EQ(r.error().message(), c.error);
    }
    ASSERT_TRUE(answered.waitFor(kWait));
    EXPECT_EQ(answer, c.code);
    // Later reads give the same; writes fail.
    uint8_t b[16];
    auto again = (*conn)->read(b);
    EXPECT_EQ(again.ok(), r.ok()) << c.code;
    EXPECT_TRUE((*conn)->write(std::span<const uint8_t>(b, 4))) << c.code;
  }
}

// A close with an error status right before the hang-up reads as that close, not as a bare
// end of the connection.
TEST(WebSocket, PeerCloseBeforeHangUpKeepsItsStatus) {
  for (int i = 0; i < 20; ++i) {
    WsTestServer server({.handler = [](WsPeer& p) {
      p.sendCloseFrame(4000, "bye");
      p.hangUp();
    }});
    auto conn = Dial(bg(), fmt::format("ws://127.0.0.1:{}/", server.port()));
    ASSERT_TRUE(conn.ok()) << base::errorText(conn.error());
    uint8_t b[16];
    auto r = (*conn)->read(b);
    ASSERT_FALSE(r.ok()) << "round " << i;
    EXPECT_EQ(r.error().message(),
              R"(websocket: closed by the peer with status 4000 and reason "bye")")
        << "round " << i;
  }
}

TEST(WebSocket, ReadDeadlineEndsTheConnection) {
  Seen seen;
  WsTestServer server({.handler = echo(seen)});
  auto c = Dial(bg(), fmt::format("ws://127.0.0.1:{}/", server.port()));
  ASSERT_TRUE(c.ok()) << base::errorText(c.error());
  ASSERT_FALSE((*c)->setReadDeadline(std::chrono::steady_clock::now()));
  uint8_t b[16];
  auto r = (*c)->read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), ErrTimeout));
}

// Answers each HTTP request with `response` (with PORT replaced by `next`).
class HttpResponder {
 public:
  explicit HttpResponder(std::string response) : response_(std::move(response)) {
    listener_ = std::move(*ssh::LoopbackListener::listen(0));
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_->accept();
        if (!s) return;
        std::string req;
        uint8_t b[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*s)->read(b);
          if (!n.ok() || *n == 0) break;
          req.append(reinterpret_cast<char*>(b), *n);
        }
        writeText(**s, response_);
        (*s)->close();
      }
    });
  }
  ~HttpResponder() {
    listener_->close();
    thread_.join();
  }
  uint16_t port() const { return listener_->port(); }

 private:
  std::string response_;
  std::unique_ptr<ssh::LoopbackListener> listener_;
  std::thread thread_;
};

TEST(WebSocket, HandshakeRedirectsAndRefusals) {
  Seen seen;
  WsTestServer server({.handler = echo(seen)});
  HttpResponder redirect(
      fmt::format("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:{}/moved\r\n"
                  "Content-Length: 0\r\n\r\n",
                  server.port()));
  auto c = Dial(bg(), fmt::format("ws://127.0.0.1:{}/ws", redirect.port()));
  ASSERT_TRUE(c.ok()) << base::errorText(c.error());
  // The address stays the one that was dialled.
  EXPECT_EQ((*c)->remoteAddr(), Addr(fmt::format("127.0.0.1:{}", redirect.port())));
  ASSERT_FALSE(writeText(**c, "moved"));
  EXPECT_EQ(readExactly(**c, 5), "moved");
  (*c)->close();

  HttpResponder notFound("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  auto r = Dial(bg(), fmt::format("ws://127.0.0.1:{}/ws", notFound.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            fmt::format("websocket dial ws://127.0.0.1:{}/ws: handshake: unexpected HTTP status "
                        "404 \"Not Found\"",
                        notFound.port()));

  HttpResponder loop("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  auto l = Dial(bg(), fmt::format("ws://127.0.0.1:{}/ws", loop.port()));
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().message().ends_with(": stopped after 10 redirects")) << l.error().message();
}

TEST(WebSocket, MalformedURLIsTheParserError) {
  auto r = Dial(bg(), "ws://relay.example:port/ws");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            R"(parse "ws://relay.example:port/ws": invalid port ":port" after host)");
}

// A TCP server that accepts and then never says anything.
class SilentServer {
 public:
  SilentServer() {
    listener_ = std::move(*ssh::LoopbackListener::listen(0));
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_->accept();
        if (!s) return;
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*s));
      }
    });
  }
  ~SilentServer() {
    listener_->close();
    thread_.join();
  }
  uint16_t port() const { return listener_->port(); }

 private:
  std::unique_ptr<ssh::LoopbackListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::unique_ptr<ssh::SocketStream>> held_;
};

TEST(WebSocket, ContextEndsAHangingDial) {
  SilentServer silent;
  struct Case {
    const char* scheme;
    bool cancel;
    base::Error want;
  };
  const Case cases[] = {{"ws", true, base::ErrCanceled},
                        {"wss", true, base::ErrCanceled},
                        {"wss", false, base::ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    auto ctx = c.cancel ? base::Context::withCancel(bg())
                        : base::Context::withTimeout(bg(), std::chrono::milliseconds(200));
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
      });
    }
    std::string url = fmt::format("{}://127.0.0.1:{}/ws", c.scheme, silent.port());
    auto r = Dial(ctx, url);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_TRUE(base::is(r.error(), c.want)) << url << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), fmt::format("websocket dial {}: {}", url, c.want.message()));
  }
}

TEST(WebSocket, TLSHandshakeLimit) {
  SilentServer silent;
  auto url = parseURL(fmt::format("wss://127.0.0.1:{}/ws", silent.port()));
  ASSERT_TRUE(url.ok());
  WebSocketOptions opts;
  opts.tlsHandshakeLimit = std::chrono::milliseconds(200);
  auto r = dialWebSocketVia(bg(), *url, std::nullopt, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      fmt::format("websocket dial wss://127.0.0.1:{}/ws: TLS handshake timeout", silent.port()));
}

// A test CA and server certificates, made with the openssl command for this run.
class TLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    makeCA("ca", "Transport Test CA");
    makeCA("other", "Untrusted Test CA");
    makeCert("server", "ca", "DNS:localhost,IP:127.0.0.1");
    makeCert("elsewhere", "ca", "DNS:elsewhere.test");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string path(const std::string& name) { return *dir_ / name; }

  static void openssl(const std::vector<std::string>& args) {
    auto r = testsupport::runProcess("/usr/bin/openssl", args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void makeCA(const std::string& name, const std::string& cn) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "2", "-subj",
             "/CN=" + cn});
  }
  static void makeCert(const std::string& name, const std::string& ca, const std::string& san) {
    testsupport::writeFileText(
        path(name + ".ext"),
        "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
             "/CN=test server"});
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey",
             path(ca + ".key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2",
             "-extfile", path(name + ".ext")});
  }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* TLS::dir_ = nullptr;

TEST_F(TLS, TrustedCertificateByNameAndAddress) {
  ScopedEnv trust("SSL_CERT_FILE", path("ca.pem"));
  Seen seen;
  WsTestServer server(
      {.certFile = path("server.pem"), .keyFile = path("server.key"), .handler = echo(seen)});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto c = Dial(bg(), fmt::format("wss://{}:{}/ws", host, server.port()));
    ASSERT_TRUE(c.ok()) << host << ": " << base::errorText(c.error());
    EXPECT_EQ((*c)->remoteAddr(), Addr(fmt::format("{}:{}", host, server.port())));
    std::string data = pattern(200000);
    ASSERT_FALSE(writeText(**c, data));
    EXPECT_EQ(readExactly(**c, data.size()), data);
    (*c)->close();
  }
}

TEST_F(TLS, VerificationFailures) {
  struct Case {
    const char* name;
    std::string trust;
    std::string cert;
    std::string error;
  };
  const Case cases[] = {
      {"untrusted CA", path("other.pem"), "server",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"name not in the certificate", path("ca.pem"), "elsewhere",
       "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    ScopedEnv trust("SSL_CERT_FILE", c.trust);
    WsTestServer server({.certFile = path(c.cert + ".pem"), .keyFile = path(c.cert + ".key")});
    std::string url = fmt::format("wss://localhost:{}/ws", server.port());
    auto r = Dial(bg(), url);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), fmt::format("websocket dial {}: {}", url, c.error)) << c.name;
  }
}

// tinyproxy as a real HTTP CONNECT proxy on a free loopback port, with its own configuration.
class Proxy : public TLS {
 protected:
  static void SetUpTestSuite() {
    TLS::SetUpTestSuite();
    if (access("/usr/bin/tinyproxy", X_OK) != 0) return;       // SetUp reports it
    port_ = ssh::LoopbackListener::listen(0).value()->port();  // free again once closed
    testsupport::writeFileText(path("tinyproxy.conf"),
                               fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                           "Allow 127.0.0.1\nLogLevel Info\nLogFile \"{}\"\n",
                                           port_, path("tinyproxy.log")));
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", path("tinyproxy.conf").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until it listens.
    for (int i = 0; i < 400; i++) {
      if (ssh::dialTCP("127.0.0.1", port_, std::chrono::milliseconds(200)).ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    TLS::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_EQ(access("/usr/bin/tinyproxy", X_OK), 0) << "tinyproxy missing: run scripts/setup-deps";
    ASSERT_GT(pid_, 0);
  }

  static URL proxyURL() { return parseURL(fmt::format("http://127.0.0.1:{}", port_)).value(); }
  // How many tunnels to `target` tinyproxy has been asked for.
  static size_t tunnels(const std::string& target) {
    std::string log = testsupport::readFileText(path("tinyproxy.log"));
    std::string needle = "CONNECT " + target + " HTTP/1.1";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  }

  static pid_t pid_;
  static uint16_t port_;
};

pid_t Proxy::pid_ = -1;
uint16_t Proxy::port_ = 0;

TEST_F(Proxy, TunnelsWsAndWss) {
  ScopedEnv trust("SSL_CERT_FILE", path("ca.pem"));
  Seen plainSeen, tlsSeen;
  WsTestServer plain({.handler = echo(plainSeen)});
  WsTestServer tls(
      {.certFile = path("server.pem"), .keyFile = path("server.key"), .handler = echo(tlsSeen)});
  const std::string urls[] = {fmt::format("ws://127.0.0.1:{}/ws", plain.port()),
                              fmt::format("wss://localhost:{}/ws", tls.port())};
  for (const auto& raw : urls) {
    auto url = parseURL(raw).value();
    size_t before = tunnels(url.hostPart);
    auto c = dialWebSocketVia(bg(), url, proxyURL());
    ASSERT_TRUE(c.ok()) << raw << ": " << base::errorText(c.error());
    std::string data = pattern(150000);
    ASSERT_FALSE(writeText(**c, data));
    EXPECT_EQ(readExactly(**c, data.size()), data) << raw;
    (*c)->close();
    EXPECT_EQ(tunnels(url.hostPart), before + 1) << raw;
  }
}

TEST_F(Proxy, RefusedTunnel) {
  uint16_t closed = ssh::LoopbackListener::listen(0).value()->port();
  std::string raw = fmt::format("ws://127.0.0.1:{}/ws", closed);
  auto r = dialWebSocketVia(bg(), parseURL(raw).value(), proxyURL());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            fmt::format("websocket dial {}: proxy refused the tunnel to 127.0.0.1:{} with status "
                        "500 \"Unable to connect\"",
                        raw, closed));
}

// A name of this machine that /etc/hosts maps to a loopback address (so the proxy can reach
// it without any lookup leaving the host) and that does not look like loopback by itself.
std::optional<std::string> loopbackHostName() {
  std::string hosts = testsupport::readFileText("/etc/hosts");
  size_t pos = 0;
  while (pos < hosts.size()) {
    size_t end = hosts.find('\n', pos);
    std::string line = hosts.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? hosts.size() : end + 1;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size() && line[i] != '#') {
      size_t j = line.find_first_of(" \t#", i);
      if (j == std::string::npos) j = line.size();
      if (j > i) words.push_back(line.substr(i, j - i));
      i = line.find_first_not_of(" \t", j);
      if (i == std::string::npos) break;
    }
    if (words.size() < 2 || !words[0].starts_with("127.")) continue;
    for (size_t w = 1; w < words.size(); w++) {
      if (words[w].find("localhost") == std::string::npos) return words[w];
    }
  }
  return std::nullopt;
}

TEST_F(Proxy, DialTakesTheProxyFromTheEnvironment) {
  auto name = loopbackHostName();
  if (!name) GTEST_SKIP() << "no name other than localhost maps to loopback in /etc/hosts";
  Seen seen;
  WsTestServer server({.handler = echo(seen)});
  ScopedEnv proxy("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", port_));
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv noProxyLower("no_proxy", std::nullopt);
  const std::string named = fmt::format("{}:{}", *name, server.port());
  const std::string numeric = fmt::format("127.0.0.1:{}", server.port());

  auto roundTrip = [&](const std::string& hostPart) {
    auto c = Dial(bg(), fmt::format("ws://{}/ws", hostPart));
    ASSERT_TRUE(c.ok()) << hostPart << ": " << base::errorText(c.error());
    ASSERT_FALSE(writeText(**c, "ping"));
    EXPECT_EQ(readExactly(**c, 4), "ping");
    (*c)->close();
  };
  roundTrip(named);
  EXPECT_EQ(tunnels(named), 1u);
  roundTrip(numeric);  // loopback: never through the proxy
  EXPECT_EQ(tunnels(numeric), 0u);
  {
    ScopedEnv except("no_proxy", *name);
    roundTrip(named);
    EXPECT_EQ(tunnels(named), 1u);
  }
}

}  // namespace
}  // namespace transport
