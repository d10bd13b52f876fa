// httpGet against the test HTTP server: status texts, the body cap, the time limit, redirects,
// and the progress line that only a terminal gets.
#include "cmd/master/http_get.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/master/download_progress.h"
#include "support/background.h"
#include "support/http_test_server.h"
#include "winscp/winscp_test_util.h"

namespace {

using testsupport::HttpReply;
using testsupport::HttpTestServer;

// Waits until something accepts connections on the loopback port, by connecting and closing again.
// With 400 tries and 25 ms between them it gives up after roughly ten seconds. Each try uses a new
// socket, since one whose connect failed should not be reused.
bool waitUntilListening(int port) {
  for (int i = 0; i < 400; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(HttpGet, StatusTextAndBody) {
  HttpTestServer server;
  struct Case {
    std::string name;
    HttpReply reply;
    std::string wantStatus;
    std::string wantBody;
  };
  const std::string body = "payload\n";
  // The body is kept for 2xx replies, even the unknown 299, and comes back empty for 418 and 503
  // although the server sends one. A missing reason phrase is filled in from the code; if the code
  // has no known text, the number stands alone.
  std::vector<Case> cases = {
      {"200 with body", {.body = body}, "200 OK", body},
      {"reason phrase as sent",
       {.status = 418, .reason = "Kein Kaffee", .body = body},
       "418 Kein Kaffee",
       ""},
      {"no reason phrase", {.status = 404, .reason = ""}, "404 Not Found", ""},
      {"no reason phrase, 503",
       {.status = 503, .reason = "", .body = body},
       "503 Service Unavailable",
       ""},
      {"no reason phrase, unknown code", {.status = 299, .reason = "", .body = body}, "299", body},
      {"204", {.status = 204, .reason = "No Content"}, "204 No Content", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/" + std::to_string(i);
    server.serve(path, c.reply);
    auto r = cmd::httpGet(server.base() + path);
    // An HTTP refusal is still a completed exchange, so the result is ok and the caller has to
    // look at the status code.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->statusCode, c.reply.status);
    EXPECT_EQ(r->status, c.wantStatus);
    EXPECT_EQ(r->body, c.wantBody);
  }
}

TEST(HttpGet, BodyIsCut) {
  HttpTestServer server;
  std::string body;
  // Counting numbers instead of one repeated character, so a lost, doubled or misplaced piece
  // changes the text.
  for (int i = 0; body.size() < 3'000'000; ++i) body += std::to_string(i) + ",";
  server.serve("/big", {.body = body});
  // The last two caps are the exact length and one more: neither may cut anything, and substr then
  // yields the whole body.
  for (size_t cap : {size_t{1}, size_t{1000}, size_t{2'000'000}, body.size(), body.size() + 1}) {
    SCOPED_TRACE(cap);
    auto r = cmd::httpGet(server.base() + "/big", {.maxBody = cap});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Reaching the cap is no error: the caller gets the first bytes with the usual status and has
    // to notice a cut in another way, such as by a digest.
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, body.substr(0, cap));
  }
}

TEST(HttpGet, TransportFailuresCarryCurlsText) {
  HttpTestServer server;
  // 20 bytes a second against a limit of half a second.
  server.serve(
      "/slow",
      {.body = std::string(1000, 's'), .chunk = 10, .pause = std::chrono::milliseconds(500)});
  server.serve("/loop", {.status = 302, .reason = "Found", .headers = {{"Location", "/loop"}}});
  server.serve("/to-file",
               {.status = 302, .reason = "Found", .headers = {{"Location", "file:///etc/passwd"}}});
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds limit;
    std::string wantPrefix;
  };
  // Only prefixes are compared because curl's texts may continue with figures such as the elapsed
  // time. The slow body would need about 50 seconds (100 pieces, 500 ms apart), far beyond its
  // limit, while ten seconds leave the other cases room to fail for their own reason.
  std::vector<Case> cases = {
      {"slow body", server.base() + "/slow", std::chrono::milliseconds(500),
       "Operation timed out after "},
      {"endless redirects", server.base() + "/loop", std::chrono::seconds(10),
       "Maximum (10) redirects followed"},
      {"redirect to a file", server.base() + "/to-file", std::chrono::seconds(10),
       "Protocol \"file\" not supported"},
      {"file address", "file:///etc/passwd", std::chrono::seconds(10),
       "Protocol \"file\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cmd::httpGet(c.url, {.timeLimit = c.limit});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, c.wantPrefix.size()), c.wantPrefix)
        << r.error().message();
  }
  // The first request plus ten followed redirects; the eleventh reply asks for one more and ends
  // the transfer.
  EXPECT_EQ(server.requests("/loop"), 11);
}

// The progress line goes to a terminal only.
TEST(HttpGet, ProgressOnlyOnATerminal) {
  HttpTestServer server;
  const std::string body(512 * 1024, 'b');
  // Eight pieces with pauses of 150 ms stretch the transfer to about a second, long enough for the
  // progress line to be rewritten several times.
  server.serve("/file",
               {.body = body, .chunk = 64 * 1024, .pause = std::chrono::milliseconds(150)});

  std::string quiet = winscptest::captureStderr([&] {
    auto r = cmd::httpGet(server.base() + "/file");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, body);
  });
  EXPECT_EQ(quiet, "");

  // A refusal's body counts for nothing.
  server.serve("/refused",
               {.status = 403, .reason = "Forbidden", .body = std::string(300000, 'r')});

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Text still buffered must go to the real standard error before descriptor 2 is switched.
  fflush(stderr);
  int saved = dup(2);
  dup2(slave, 2);
  // Runs first and on the same terminal, so any progress for its 300000 bytes would end up in the
  // text checked below.
  auto refused = cmd::httpGet(server.base() + "/refused");
  auto r = cmd::httpGet(server.base() + "/file");
  // Standard error is restored before the assertions, so their messages reach the real output and
  // not the terminal pair.
  dup2(saved, 2);
  close(saved);
  close(slave);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->status, "403 Forbidden");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, body);
  // What was written waits in the terminal's buffer. Non-blocking mode makes read return an error
  // once it is drained, which ends the loop instead of hanging.
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
  close(master);
  // Rewritten in place several times, the last figures complete, then the line ends (the
  // terminal turns the line feed into CR LF).
  EXPECT_GE(std::count(shown.begin(), shown.end(), '\r'), 3) << shown;
  EXPECT_NE(shown.find("512,0 KiB von 512,0 KiB (100 %)"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 2), "\r\n") << shown;
  // Two downloads but a single line feed: the refused one wrote no line of its own.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
}

TEST(DownloadProgress, Text) {
  struct Case {
    uint64_t bytes, total;
    double seconds;
    std::string want;
  };
  // A total of 0 means unknown, which drops the "von" part and the percentage; 0 seconds drops the
  // rate. For the fourth case, 1536 KiB are 1,5 MiB, and over half a second that gives 3,0 MiB/s.
  // Plain bytes are shown without a decimal.
  std::vector<Case> cases = {
      {0, 0, 0, "0 B"},
      {512, 2048, 1, "512 B von 2,0 KiB (25 %), 512 B/s"},
      {3 << 20, 12 << 20, 2, "3,0 MiB von 12,0 MiB (25 %), 1,5 MiB/s"},
      {1536 * 1024, 0, 0.5, "1,5 MiB, 3,0 MiB/s"},
      {12 << 20, 12 << 20, 4, "12,0 MiB von 12,0 MiB (100 %), 3,0 MiB/s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmd::downloadProgressText(c.bytes, c.total, c.seconds), c.want);
}

// tinyproxy as the proxy named by the standard variables: plain requests go through it as
// absolute-form GETs, TLS ones as CONNECT tunnels.
TEST(HttpGet, ProxyFromTheEnvironment) {
  // A missing proxy fails the test instead of skipping it.
  ASSERT_EQ(access("/usr/bin/tinyproxy", X_OK), 0) << "tinyproxy missing: run scripts/setup-deps";
  testsupport::TempDir dir;
  int port = 0;
  {
    // The inner block destroys the server, and with it the listening socket, before tinyproxy has
    // to bind the same port.
    HttpTestServer probe;  // a free loopback port, free again once closed
    port = probe.port();
  }
  const std::string log = dir / "tinyproxy.log";
  testsupport::writeFileText(dir / "tinyproxy.conf",
                             "Port " + std::to_string(port) +
                                 "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                 "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                                 log + "\"\n");
  // With -d tinyproxy stays in the foreground, so the process started here is the proxy itself.
  testsupport::BackgroundProcess proxy("/usr/bin/tinyproxy", {"-d", "-c", dir / "tinyproxy.conf"},
                                       {}, dir / "proxy.out", dir / "proxy.err");
  // The process starts in parallel with the test, so requests have to wait until the port answers.
  ASSERT_TRUE(waitUntilListening(port)) << testsupport::readFileText(dir / "proxy.err");

  winscptest::TestCA ca(dir.path(), "ca");
  auto [cert, key] = ca.serverCert("server");
  HttpTestServer plain;
  HttpTestServer tls({.certFile = cert, .keyFile = key});
  plain.serve("/a", {.body = "through the proxy"});
  tls.serve("/b", {.body = "through the tunnel"});

  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(port);
  // An inherited exception list could name loopback addresses; the requests would then bypass the
  // proxy and the log checks would fail.
  winscptest::ScopedEnv noProxy("no_proxy", std::nullopt);
  winscptest::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  // Lower case matters here: curl ignores HTTP_PROXY in capitals for plain HTTP, while HTTPS_PROXY
  // is accepted in either form.
  winscptest::ScopedEnv httpProxy("http_proxy", proxyURL);
  winscptest::ScopedEnv httpsProxy("HTTPS_PROXY", proxyURL);
  // TLS runs through the tunnel up to the test server, so its certificate is still verified and
  // its authority has to be trusted.
  winscptest::ScopedEnv trust("SSL_CERT_FILE", ca.pem());

  auto a = cmd::httpGet(plain.base() + "/a");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->body, "through the proxy");
  auto b = cmd::httpGet(tls.base() + "/b");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->body, "through the tunnel");

  const std::string seen = testsupport::readFileText(log);
  // The right bodies would also arrive over a direct connection; the proxy's log is what proves
  // the route. For TLS it shows host and port but not the path /b, which travels encrypted.
  EXPECT_NE(seen.find("GET " + plain.base() + "/a HTTP/1.1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1"),
            std::string::npos)
      << seen;
}

}  // namespace
