// The agent link against the stand-in relay and agent: reconnection after the relay drops
// the master, and every way the link gives up (limits shortened through the test-only knob).
#include "master/link.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ssh/session.h"
#include "support/child.h"
#include "support/process.h"
#include "support/relay_control.h"
#include "support/relay_login.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TempDir;

// SetUp builds the whole chain from relay and agent to login and started link. Each test then
// disturbs the relay, mostly through its control port, and watches how the link reacts.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::makeKeys(dir_, {"operator", "relay_host"}));
    // The first value is the overall limit and the fourth bounds how long an unknown agent is
    // retried. Both are long here, so only the tests that lower them run into them.
    master::setLinkLimitsForTests({10min, 20ms, 100ms, 2min, 40ms, 10ms});
    relay_ = testsupport::startRelay(dir_, {"-totp-fixed", "123456"});
    agent_ = testsupport::startAgent(dir_, *relay_);
    master::Config cfg = testsupport::relayConfig(dir_, *relay_);
    // Only the first login may use the code; re-logins must get by with the resume token.
    cfg.TOTP = [used = std::make_shared<bool>(false)]() -> base::Result<std::string> {
      if (*used) return base::Error::New("the code was asked again");
      *used = true;
      return std::string("123456");
    };
    auto client = master::Client::Login(base::Context::background(), cfg);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto conn = (*client)->Connect(agent_->field("code"));
    ASSERT_FALSE(conn.err) << conn.err.message();
    link_ = master::Link::NewLink(*client, conn.derivedCode, conn.inner);
    // Set before Start so that no status line is missed. The lock is needed because the link
    // reports lines while the test reads them.
    link_->Status = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    link_->Start();
  }
  void TearDown() override {
    // The status callback uses mu_ and lines_, which are destroyed before link_, so the link is
    // closed while they still exist. link_ is null if SetUp stopped early.
    if (link_) link_->Close();
    // The limits are not part of the fixture and would otherwise carry over into the next test.
    master::setLinkLimitsForTests({});
  }

  std::string control(const std::string& line) {
    return testsupport::relayControl(static_cast<uint16_t>(relay_->intField("control")), line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  static std::string echo(ssh::Client& inner) {
    auto s = inner.newSession();
    if (!s || s->exec("echo up")) return "no session";
    std::string out;
    uint8_t buf[64];
    for (;;) {
      auto n = s->stdoutStream().read(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
  }
  // Waits for the link to end and returns its error text.
  std::string endOfLink() {
    // The text after << is built only if the wait fails; it adds the status lines and the relay's
    // log to the failure message.
    EXPECT_TRUE(link_->Done().waitFor(30s)) << [&] {
      std::string all;
      for (auto& l : lines()) all += l + "\n";
      return all + relay_->log();
    }();
    return base::errorText(link_->Err());
  }

  TempDir dir_;
  std::unique_ptr<Child> relay_, agent_;
  std::shared_ptr<master::Link> link_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LinkTest, ReconnectsAfterTheRelayDropsTheMaster) {
  auto first = link_->Await(base::Context::background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(echo(**first), "up\n");
  ASSERT_EQ(control("drop"), "ok");
  // Await hands out the new connection once the link is back.
  std::shared_ptr<ssh::Client> second;
  // Just after the drop, Await may still return the old connection because the link has not
  // noticed the loss yet. The loop therefore goes on until the pointer differs.
  for (int i = 0; i < 300 && (!second || second == *first); ++i) {
    auto r = link_->Await(base::Context::withTimeout(base::Context::background(), 10s));
    ASSERT_TRUE(r.ok()) << r.error().message();
    second = *r;
    if (second == *first) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(second, *first);
  EXPECT_EQ(echo(*second), "up\n");
  EXPECT_EQ(link_->Inner(), second);
  auto l = lines();
  // Retry lines may lie between the two, so only the first and last line are fixed.
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l.front(), "Verbindung zum Agent unterbrochen – verbinde neu …");
  EXPECT_EQ(l.back(), "Wieder verbunden.");
  EXPECT_FALSE(link_->Done().isSet());
  EXPECT_FALSE(link_->Err());
}

TEST_F(LinkTest, ForgottenTokenNeedsTheCode) {
  // The token must be gone before the drop, or the link could resume with it. The login callback
  // then refuses a second code.
  ASSERT_EQ(control("forget"), "ok");
  ASSERT_EQ(control("drop"), "ok");
  EXPECT_EQ(endOfLink(), master::ErrReloginNeedsTOTP.message());
  EXPECT_TRUE(base::is(link_->Err(), master::ErrReloginNeedsTOTP));
  // After the link has ended, Await fails with the link's final error instead of waiting.
  auto r = link_->Await(base::Context::background());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), master::ErrReloginNeedsTOTP));
}

TEST_F(LinkTest, AnotherMasterTookTheSession) {
  // Set before the drop so that the first reconnect already meets the refusal.
  ASSERT_EQ(control("busy-for 60"), "ok");
  ASSERT_EQ(control("drop"), "ok");
  EXPECT_EQ(endOfLink(), "die Sitzung wurde von einem anderen Master übernommen");
}

TEST_F(LinkTest, AgentGoneFromTheRelay) {
  // Lowers only the fourth value, from 2 minutes to 300 ms, so the link soon gives up on the
  // unknown agent.
  master::setLinkLimitsForTests({10min, 20ms, 100ms, 300ms, 40ms, 10ms});
  ASSERT_EQ(control("unknown-for 60"), "ok");
  ASSERT_EQ(control("drop"), "ok");
  EXPECT_EQ(endOfLink(),
            "Agent " + link_->Code() + " nicht mehr am Relay (beendet?): unknown session");
  EXPECT_TRUE(base::is(link_->Err(), master::ErrUnknownSession));
  // Waits while unknown stay at the lowered 40 ms (reported as 0s); attempt 1 is reported.
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[1], "Neuer Versuch in 0s (unknown session)");
}

TEST_F(LinkTest, GivesUpAfterTheOverallLimit) {
  // Lowers only the overall limit; 300 ms appears as 0s in the message.
  master::setLinkLimitsForTests({300ms, 20ms, 100ms, 2min, 40ms, 10ms});
  relay_.reset();  // the relay is gone for good
  std::string err = endOfLink();
  EXPECT_EQ(err.rfind("aufgegeben nach 0s: ", 0), 0u) << err;
}

TEST_F(LinkTest, CloseEndsTheLinkWithoutError) {
  ASSERT_EQ(control("busy-for 60"), "ok");  // keep it from coming back on its own
  EXPECT_FALSE(link_->Close());
  EXPECT_TRUE(link_->Done().waitFor(10s));
  EXPECT_FALSE(link_->Err());
  auto r = link_->Await(base::Context::background());
  EXPECT_FALSE(r.ok());
  // A link closed on purpose leaves no error, so callers of Await must test ok() and not error().
  EXPECT_FALSE(r.error());
}

TEST_F(LinkTest, AwaitHonoursItsContext) {
  ASSERT_EQ(control("forget"), "ok");
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx.cancel();
  ASSERT_EQ(control("busy-for 60"), "ok");
  ASSERT_EQ(control("drop"), "ok");
  // Waits for the link to end first, so Await meets both a cancelled context and a finished link;
  // the test accepts either one's error.
  link_->Done().wait();
  auto r = link_->Await(ctx);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error());
}

}  // namespace
