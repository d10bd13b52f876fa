// The stand-in relay's WebSocket listeners: the opening handshake and its subprotocol rule,
// and SSH logins over ws and wss through the master's own WebSocket dial.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/context.h"
#include "testbed_env.h"
#include "transport/url.h"
#include "transport/websocket.h"

namespace testbed_test {
namespace {

// The relay's answer to a hand-written upgrade request, up to the end of the header.
std::string upgradeAnswer(int port, const std::string& protocolHeader) {
  auto s = ssh::dialTCP("127.0.0.1", static_cast<uint16_t>(port), std::chrono::seconds(5));
  if (!s) return "dial: " + s.error().message();
  // The caller's header line is either empty or ends in its own CRLF, so the last CRLF closes the
  // header in both cases. With an empty one the request ends in "Version: 13", CRLF, CRLF.
  std::string req =
      "GET /ssh HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
      protocolHeader + "\r\n";
  if ((*s)->write(ssh::asBytes(req))) return "write failed";
  std::string answer;
  uint8_t buf[1024];
  // One read may bring only part of the header, so reading goes on until the blank line. On end of
  // file or an error the loop stops and the partial answer is returned, which then shows up in the
  // failing check's message.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    auto n = (*s)->read(buf);
    if (!n || *n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  return answer;
}

TEST(RelayWebSocketTest, UpgradeNeedsTheSubprotocol) {
  Testbed tb;
  tb.startRelay();
  int port = tb.relay().intField("ws");
  struct Case {
    std::string header, statusLine;
    bool echoed;
  };
  // A client may offer several subprotocols: "chat, corvane.v1" is accepted and just the matching
  // name comes back, while "chat" alone is refused like no offer.
  const Case cases[] = {
      {"", "HTTP/1.1 400", false},
      {"Sec-WebSocket-Protocol: chat\r\n", "HTTP/1.1 400", false},
      {"Sec-WebSocket-Protocol: chat, corvane.v1\r\n", "HTTP/1.1 101", true},
      {"Sec-WebSocket-Protocol: corvane.v1\r\n", "HTTP/1.1 101", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string answer = upgradeAnswer(port, c.header);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and the reason phrase after the status code is free.
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer;
    EXPECT_EQ(answer.find("Sec-WebSocket-Protocol: corvane.v1\r\n") != std::string::npos, c.echoed)
        << answer;
  }
}

// Errors from parsing, dialling and the SSH login come back unchanged, so a caller can test which
// step failed. The login offers the operator key and the fixed code and still pins the relay's
// host key, also under TLS.
base::Result<std::shared_ptr<ssh::Client>> loginOver(Testbed& tb, const std::string& address) {
  auto url = transport::parseURL(address);
  if (!url) return url.error();
  auto conn = transport::dialWebSocketVia(
      base::Context::withTimeout(base::Context::background(), std::chrono::seconds(15)), *url,
      std::nullopt);
  if (!conn) return conn.error();
  return ssh::Client::connect(std::move(*conn), tb.clientConfig({}));
}

TEST(RelayWebSocketTest, LoginOverWsAndWss) {
  Testbed tb;
  // The address dialled is an IP, which TLS clients compare with the certificate's IP alternative
  // name, so the common name alone would not be enough.
  auto cert = testsupport::runProcess(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       tb.path("tls.key"), "-out", tb.path("tls.crt"), "-days", "1", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(cert.status, 0) << cert.err;
  // The client trusts the test certificate through OpenSSL's standard variable.
  setenv("SSL_CERT_FILE", tb.path("tls.crt").c_str(), 1);
  tb.startRelay({"-wss", "127.0.0.1:0", "-cert", tb.path("tls.crt"), "-key", tb.path("tls.key")});
  // The relay must be running first, because the agent's arguments contain the port the relay
  // reported.
  auto& agent = tb.startAgent();

  for (std::string address :
       {"ws://127.0.0.1:" + tb.relay().field("ws"), "wss://127.0.0.1:" + tb.relay().field("wss")}) {
    SCOPED_TRACE(address);
    auto conn = loginOver(tb, address);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto l = Testbed::list(**conn);
    ASSERT_TRUE(l.ok()) << l.error().message();
    // The same agent serves both rounds, so the second must again find exactly one session.
    ASSERT_EQ(l->sessions.size(), 1u);
    EXPECT_EQ(l->sessions[0].code, agent.field("code"));
    // The agent channel works over the WebSocket as well.
    auto ch = Testbed::openAgent(**conn, agent.field("code"));
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    auto inner = tb.innerLogin(std::move(*ch));
    ASSERT_TRUE(inner.ok()) << inner.error().message();
    auto r = runCommand(**inner, "echo over-websocket");
    EXPECT_EQ(r.out, "over-websocket\n");
    (*inner)->close();
    (*conn)->close();
    // The relay drops the pipe asynchronously after the closes; waiting for zero keeps one round's
    // channel out of the next. The wait gives up after 1000 tries 20 ms apart, about 20 seconds.
    ASSERT_TRUE(tb.awaitControl("pipes", "ok 0"));
  }
  unsetenv("SSL_CERT_FILE");
}

TEST(RelayWebSocketTest, AnswerWithoutSubprotocolIsNoticedByTheMaster) {
  Testbed tb;
  tb.startRelay({"-ws-answer-protocol", ""});
  auto conn = loginOver(tb, "ws://127.0.0.1:" + tb.relay().field("ws"));
  ASSERT_FALSE(conn.ok());
  // Matching the error value rather than its text tells this failure from a refused dial or a
  // failed login.
  EXPECT_TRUE(base::is(conn.error(), transport::ErrNoSubprotocol)) << conn.error().message();
}

}  // namespace
}  // namespace testbed_test
