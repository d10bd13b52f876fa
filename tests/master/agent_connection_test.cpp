// Reaching agents through the stand-in relay: code forms, refusals, the code check against
// the agent's host key, and the inner login.
#include <gtest/gtest.h>

#include "master/relay_session.h"
#include "proto/shortcode.h"
#include "ssh/session.h"
#include "support/child.h"
#include "support/process.h"
#include "support/relay_control.h"
#include "support/relay_login.h"

namespace {

using testsupport::Child;
using testsupport::TempDir;

// Each test gets its own keys, relay process and logged-in client. Agents are started by the tests
// themselves, because each test picks the public key its agent accepts.
class AgentConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::makeKeys(dir_, {"operator", "relay_host", "stranger"}));
    relay_ = testsupport::startRelay(dir_, {"-totp-questions", "0"});
    master::Config cfg = testsupport::relayConfig(dir_, *relay_);
    auto c = master::Client::Login(base::Context::background(), cfg);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
  }

  // Agents are named by their position: agent0, agent1 and so on. The returned reference stays
  // valid when more agents are added, since the vector holds pointers and only those move.
  Child& startAgent(const std::string& authorizedKeys) {
    agents_.push_back(testsupport::startAgent(
        dir_, *relay_, "agent" + std::to_string(agents_.size()), authorizedKeys));
    return *agents_.back();
  }

  std::string control(const std::string& line) {
    return testsupport::relayControl(static_cast<uint16_t>(relay_->intField("control")), line);
  }

  // Failures come back as text instead of ending the test, so the caller's comparison with the
  // expected output shows the reason.
  static std::string run(ssh::Client& inner, const std::string& command) {
    auto s = inner.newSession();
    if (!s) return "session: " + s.error().message();
    if (base::Error err = s->exec(command)) return "exec: " + err.message();
    std::string out;
    uint8_t buf[256];
    for (;;) {
      auto n = s->stdoutStream().read(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    s->wait();
    return out;
  }

  // Destruction runs in reverse order: the client reference goes first, then the agents, the relay
  // and last the directory with their keys.
  TempDir dir_;
  std::unique_ptr<Child> relay_;
  std::vector<std::unique_ptr<Child>> agents_;
  std::shared_ptr<master::Client> client_;
};

TEST_F(AgentConnect, EveryAcceptedFormReachesTheAgent) {
  std::string code = startAgent(dir_ / "operator.pub").field("code");
  std::string lower = code;
  // The cast matters because std::tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // For a code 01AB-2C3D this gives "  01 ab-2c3d ", with blanks outside and inside the code.
  std::string loose = "  " + lower.substr(0, 2) + " " + lower.substr(2) + " ";
  std::string letters = code;
  // Swaps digits for letters that look like them: 01AB-2C3D becomes OlAB-2C3D and must still be
  // read as the same code.
  for (char& c : letters) {
    if (c == '1') c = 'l';
    if (c == '0') c = 'O';
  }
  for (const std::string& typed : {code, lower, loose, letters}) {
    auto r = client_->Connect(typed);
    ASSERT_FALSE(r.err) << typed << ": " << r.err.message();
    EXPECT_EQ(r.derivedCode, code);
    ASSERT_TRUE(r.inner);
    EXPECT_EQ(proto::ShortCode(r.inner->hostKey()), code);
    EXPECT_EQ(run(*r.inner, "echo hi"), "hi\n");
    // A held agent is refused as busy, so the next form can be tried only after this connection is
    // closed and the relay counts no pipes. The wait is at most 200 times 10 ms, or 2 s.
    r.inner->close();
    // The relay frees the agent once the channel is gone.
    for (int i = 0; i < 200 && control("pipes") != "ok 0"; ++i) usleep(10000);
  }
}

TEST_F(AgentConnect, Refusals) {
  std::string code = startAgent(dir_ / "operator.pub").field("code");
  auto invalid = client_->Connect("K7QM-42XU");
  EXPECT_TRUE(base::is(invalid.err, proto::ErrInvalidCode));
  EXPECT_EQ(invalid.derivedCode, "");

  // Picks a well-formed code that cannot be the agent's own, even if that happens to be 0000-0000.
  auto unknown = client_->Connect(code == "0000-0000" ? "0000-0001" : "0000-0000");
  EXPECT_EQ(unknown.err, master::ErrUnknownSession);
  EXPECT_FALSE(unknown.inner);

  // The 1 limits the refusal to a single connect, which is why the attempt after it succeeds.
  ASSERT_EQ(control("busy 1"), "ok");
  auto busy = client_->Connect(code);
  EXPECT_EQ(busy.err, master::ErrSessionBusy);
  EXPECT_EQ(busy.err.message(), "session busy");

  // The refusal ended nothing: the next attempt works.
  auto ok = client_->Connect(code);
  ASSERT_FALSE(ok.err) << ok.err.message();
  // The agent is now held, so a second master-side connect is refused as busy by the relay.
  auto held = client_->Connect(code);
  EXPECT_EQ(held.err, master::ErrSessionBusy);
}

TEST_F(AgentConnect, RedirectedToAnotherAgentIsRefused) {
  // Both agents accept the operator's key, so a login to the wrong one would succeed and only the
  // code check can refuse it.
  std::string asked = startAgent(dir_ / "operator.pub").field("code");
  std::string other = startAgent(dir_ / "operator.pub").field("code");
  ASSERT_EQ(control("wrong-agent on"), "ok");
  auto r = client_->Connect(asked);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::is(r.err, master::ErrShortCodeMismatch)) << r.err.message();
  EXPECT_EQ(r.derivedCode, other);
  EXPECT_NE(
      r.err.message().find("short code mismatch: agent key gives " + other + ", expected " + asked),
      std::string::npos)
      << r.err.message();
  // Shows that the refusal came from the code check and not from a failed login.
  EXPECT_EQ(r.err.message().find("agent login"), std::string::npos);
  EXPECT_FALSE(r.inner);
  // The relay channel was closed again.
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = control("pipes") == "ok 0";
    if (!freed) usleep(10000);
  }
  EXPECT_TRUE(freed);
}

TEST_F(AgentConnect, AgentRefusingTheKeyIsAnAgentLoginError) {
  std::string code = startAgent(dir_ / "stranger.pub").field("code");
  auto r = client_->Connect(code);
  ASSERT_TRUE(r.err);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(r.err.message().rfind("agent login: ssh: handshake failed: ", 0), 0u)
      << r.err.message();
  EXPECT_NE(r.err.message().find("unable to authenticate"), std::string::npos);
  // The code is derived from the host key before the login, so it is reported even though the
  // login failed.
  EXPECT_EQ(r.derivedCode, code);
}

}  // namespace
