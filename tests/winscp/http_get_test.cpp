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
#include <vector>

#include "cmd/master/download_progress.h"
#include "support/http_test_server.h"
#include "winscp/winscp_test_util.h"

namespace {

using testsupport::HttpReply;
using testsupport::HttpTestServer;

TEST(HttpGet, StatusTextAndBody) {
  HttpTestServer server;
  struct Case {
    std::string name;
    HttpReply reply;
    std::string wantStatus;
    std::string wantBody;
  };
  const std::string body = "payload\n";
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
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->statusCode, c.reply.status);
    EXPECT_EQ(r->status, c.wantStatus);
    EXPECT_EQ(r->body, c.wantBody);
  }
}

TEST(HttpGet, BodyIsCut) {
  HttpTestServer server;
  std::string body;
  for (int i = 0; body.size() < 3'000'000; ++i) body += std::to_string(i) + ",";
  server.serve("/big", {.body = body});
  for (size_t cap : {size_t{1}, size_t{1000}, size_t{2'000'000}, body.size(), body.size() + 1}) {
    SCOPED_TRACE(cap);
    auto r = cmd::httpGet(server.base() + "/big", {.maxBody = cap});
    ASSERT_TRUE(r.ok()) << r.error().message();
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
  EXPECT_EQ(server.requests("/loop"), 11);
}

// The progress line goes to a terminal only.
TEST(HttpGet, ProgressOnlyOnATerminal) {
  HttpTestServer server;
  const std::string body(512 * 1024, 'b');
  server.serve("/file",
               {.body = body, .chunk = 64 * 1024, .pause = std::chrono::milliseconds(150)});

  std::string quiet = winscptest::captureStderr([&] {
    auto r = cmd::httpGet(server.base() + "/file");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, body);
  });
  EXPECT_EQ(quiet, "");

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fflush(stderr);
  int saved = dup(2);
  dup2(slave, 2);
  auto r = cmd::httpGet(server.base() + "/file");
  dup2(saved, 2);
  close(saved);
  close(slave);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, body);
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
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
}

TEST(DownloadProgress, Text) {
  struct Case {
    uint64_t bytes, total;
    double seconds;
    std::string want;
  };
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

}  // namespace
