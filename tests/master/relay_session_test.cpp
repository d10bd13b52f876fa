// The relay session against the stand-in relay: login factors, resume token and re-login,
// and the keepalive watch (with a shortened interval that only tests use).
#include "master/relay_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ssh/wire.h"
#include "support/child.h"
#include "support/hostile_peer.h"
#include "support/process.h"
#include "support/relay_control.h"
#include "support/relay_login.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TempDir;

// Each test starts a relay child process, logs in to it over loopback and checks the client that
// results. startRelay has to run before config() and control(), since both dereference relay_. A
// test can change how the relay behaves through control(), and the shared counter shows how many
// codes its logins asked for.
class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::makeKeys(dir_, {"operator", "relay_host"}));
    // The first value is the dial limit, the second the keepalive interval. At 50ms, a test that
    // watches for 600ms covers about twelve intervals.
    master::setSessionTimingForTests({15s, 50ms, 3});
  }
  // The timing is set by a free function, not per client, so without this reset the short
  // intervals would carry over into later tests.
  void TearDown() override { master::setSessionTimingForTests({}); }

  void startRelay(std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick free ports, so runs side by side do not collide; the control
    // port is read back from the child. The fixed code must equal the one the callback in config()
    // returns, or logins that ask for it fail.
    std::vector<std::string> args = {"-listen",        "127.0.0.1:0",
                                     "-control",       "127.0.0.1:0",
                                     "-hostkey",       dir_ / "relay_host",
                                     "-operator-keys", dir_ / "operator.pub",
                                     "-totp-fixed",    "123456"};
    args.insert(args.end(), extra.begin(), extra.end());
    relay_ = Child::start(std::string(MASTER_BINARY_DIR) + "/relay", args, dir_ / "relay.log");
  }

  // Returns the relay's reply to one control line. Tests assert "ok" before going on, so the new
  // behaviour is known to be accepted first.
  std::string control(const std::string& line) {
    return testsupport::relayControl(static_cast<uint16_t>(relay_->intField("control")), line);
  }

  master::Config config() {
    master::Config cfg = testsupport::relayConfig(dir_, *relay_);
    // The lambda holds its own shared_ptr instead of this: every copy of the config counts into
    // the same atomic, which stays alive even if a callback outlives the fixture.
    cfg.TOTP = [asked = totpAsked_]() -> base::Result<std::string> {
      ++*asked;
      return std::string("123456");
    };
    return cfg;
  }

  // Members are destroyed in reverse order, so the Child object goes before the directory that
  // holds its host key and log.
  TempDir dir_;
  std::unique_ptr<Child> relay_;
  std::shared_ptr<std::atomic<int>> totpAsked_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RelaySession, LoginAsksOncePerQuestion) {
  startRelay({"-totp-questions", "2"});
  auto client = master::Client::Login(base::Context::background(), config());
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Two questions from the relay mean two calls of the callback; an answer is not reused for the
  // second.
  EXPECT_EQ(*totpAsked_, 2);
  EXPECT_TRUE((*client)->hasResumeToken());
  EXPECT_TRUE((*client)->List().ok());
  // This second config() supplies the key to compare with. Building it leaves the counter alone,
  // because only a login runs the callback.
  EXPECT_EQ((*client)->PublicKey(), config().Key.publicKey());
  (*client)->Close();
  EXPECT_FALSE((*client)->List().ok());
}

// The relay connection's reads can be interrupted through the dial's wrappers, so the threads
// that wait for its replies read them themselves instead of waking for each one.
TEST_F(RelaySession, WaitingThreadsReadTheRelayConnectionThemselves) {
  startRelay();
  auto client = master::Client::Login(base::Context::background(), config());
  ASSERT_TRUE(client.ok()) << client.error().message();
  ssh::Mux& mux = (*client)->relay().mux();
  // Which thread gets to read a reply depends on scheduling, so one List may not show it. The loop
  // stops at the first packet read by a waiting thread and gives up after 200 calls.
  for (int i = 0; i < 200 && mux.readLoopStats().applicationPackets == 0; ++i) {
    ASSERT_TRUE((*client)->List().ok());
  }
  EXPECT_GT(mux.readLoopStats().applicationPackets, 0u)
      << "only the standing reader read: " << mux.readLoopStats().standingPackets;
}

TEST_F(RelaySession, KeyAloneNeedsNoCode) {
  startRelay({"-totp-questions", "0"});
  auto client = master::Client::Login(base::Context::background(), config());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(*totpAsked_, 0);
}

TEST_F(RelaySession, ReloginWithTheResumeToken) {
  startRelay();
  auto first = master::Client::Login(base::Context::background(), config());
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Relogin yields a new client and closes the one it was called on, so callers must switch to the
  // result.
  auto second = (*first)->Relogin(base::Context::background());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*totpAsked_, 1);  // the token replaced the code
  EXPECT_FALSE((*first)->List().ok());
  EXPECT_TRUE((*second)->List().ok());
  // The new session holds a token of its own, so re-logins can be chained.
  EXPECT_TRUE((*second)->hasResumeToken());

  // A relay that forgot its tokens refuses the re-login as an authentication failure.
  ASSERT_EQ(control("forget"), "ok");
  auto third = (*second)->Relogin(base::Context::background());
  ASSERT_FALSE(third.ok());
  EXPECT_NE(third.error().message().find("unable to authenticate"), std::string::npos)
      << third.error().message();
}

TEST_F(RelaySession, NoTokenNoRelogin) {
  startRelay();
  // Sent before Login, because a client that gets a token already holds it when Login returns.
  ASSERT_EQ(control("resume refuse"), "ok");
  auto client = master::Client::Login(base::Context::background(), config());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_FALSE((*client)->hasResumeToken());
  auto again = (*client)->Relogin(base::Context::background());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "relay issued no resume token");
  EXPECT_FALSE((*client)->List().ok());  // closed all the same
}

TEST_F(RelaySession, CancelledReloginClosesTheOldSession) {
  startRelay();
  auto client = master::Client::Login(base::Context::background(), config());
  ASSERT_TRUE(client.ok());
  auto ctx = base::Context::withCancel(base::Context::background());
  // Cancelled before the call, so the outcome does not depend on timing. The old session must
  // still end: after a failed Relogin there is no client to fall back on.
  ctx.cancel();
  auto again = (*client)->Relogin(ctx);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::is(again.error(), base::ErrCanceled)) << again.error().message();
  EXPECT_FALSE((*client)->List().ok());
}

TEST_F(RelaySession, FailedKeepaliveAnswersKeepTheSession) {
  startRelay();
  auto client = master::Client::Login(base::Context::background(), config());
  ASSERT_TRUE(client.ok());
  // The wait below must run out without done() firing, hence the expected false.
  ASSERT_EQ(control("keepalive fail"), "ok");
  // Many intervals pass; every answer is a refusal, which still counts as alive.
  EXPECT_FALSE((*client)->relay().done().waitFor(600ms));
  EXPECT_TRUE((*client)->List().ok());
}

TEST_F(RelaySession, SilentRelayIsClosed) {
  startRelay();
  auto client = master::Client::Login(base::Context::background(), config());
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(control("keepalive silent"), "ok");
  // The 30s is only an upper bound for slow machines; the wait ends as soon as the session closes.
  EXPECT_TRUE((*client)->relay().done().waitFor(30s));
  EXPECT_FALSE((*client)->List().ok());
}

TEST_F(RelaySession, WrongPinnedKeyFailsBeforeAuthentication) {
  startRelay();
  auto cfg = config();
  // A freshly generated key cannot match the relay's, so the pin check has to fail.
  cfg.RelayHostKey = ssh::generateEd25519().publicKey();
  auto client = master::Client::Login(base::Context::background(), cfg);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(base::is(client.error(), master::ErrRelayHostKeyMismatch))
      << client.error().message();
  EXPECT_EQ(client.error().message(),
            "ssh: handshake failed: relay host key does not match the pinned key");
  // Zero calls prove that the host key is checked first: no one-time code is spent on a relay with
  // the wrong key.
  EXPECT_EQ(*totpAsked_, 0);
}

// The resume reply is decoded into the token's one wiped buffer and the reply text wiped.
TEST(ResumeToken, TakenFromTheReplyWhichIsWiped) {
  // The member name matches in any letter case. A number, cut-off JSON and a bare null each give
  // an empty token, not an error.
  struct Case {
    std::string reply;
    std::string token;  // empty: none taken
  } cases[] = {
      {R"({"token":"r3sume-t0ken-0123456789abcdef"})", "r3sume-t0ken-0123456789abcdef"},
      {R"({"TOKEN":"folded"})", "folded"},
      {R"({"token":42})", ""},
      {R"({"token":"cut)", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The payload is a separate copy because takeResumeToken overwrites it in place, while c.reply
    // is still needed for its length.
    ssh::Bytes payload(c.reply.begin(), c.reply.end());
    ssh::SecretBytes token = master::takeResumeToken(payload);
    EXPECT_EQ(std::string(token.span().begin(), token.span().end()), c.token);
    // The buffer keeps its size and holds only zeros, also in the cases where no token was taken.
    EXPECT_EQ(payload, ssh::Bytes(c.reply.size(), 0));
  }
}

}  // namespace

// The dial's limit covers the wait for the relay's version line, also when lines come before
// it slowly, and is lifted once the version line is there: a one-time code typed after the
// limit still logs in.
TEST_F(RelaySession, DialLimitHoldsUntilTheVersionLine) {
  // Replaces the timing from SetUp with a 1s dial limit; TearDown resets it as usual.
  master::setSessionTimingForTests({1s, 10s, 3});
  struct Case {
    std::string name;
    std::function<void(ssh::Stream&)> script;
  };
  const Case cases[] = {
      {"silent", [](ssh::Stream& s) { testsupport::drain(s); }},
      {"a slow pre-banner",
       [](ssh::Stream& s) {
         // 200 lines at 50ms apart last about 10s, ten times the limit, so a limit that restarted
         // with each line would not fire in time. A failed write means the client has hung up and
         // ends the script.
         for (int i = 0; i < 200; ++i) {
           if (s.write(ssh::asBytes("hello\r\n"))) return;
           std::this_thread::sleep_for(50ms);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HostilePeer peer([&](std::shared_ptr<ssh::SocketStream> s) { c.script(*s); });
    // Filled in by hand because no relay is running yet and config() needs one. TOTP stays unset,
    // as these logins must fail before any code is asked for.
    master::Config cfg;
    cfg.Relay = peer.address();
    cfg.RelayHostKey = ssh::generateEd25519().publicKey();
    cfg.User = "master";
    cfg.Key = ssh::generateEd25519();
    auto client = master::Client::Login(base::Context::background(), cfg);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(),
              "ssh: handshake failed: relay " + peer.address() + " did not answer within 1s");
    EXPECT_TRUE(base::is(client.error(), transport::ErrTimeout));
  }

  startRelay();
  master::Config cfg = config();
  cfg.TOTP = []() -> base::Result<std::string> {
    // Sleeping 1.5s passes the 1s limit during authentication, so this login succeeds only if the
    // limit was lifted after the version line.
    std::this_thread::sleep_for(1500ms);
    return std::string("123456");
  };
  auto client = master::Client::Login(base::Context::background(), cfg);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE((*client)->List().ok());
}
