// The stand-in relay as a real process: login factors, resume tokens, relay requests,
// keepalive behaviour and the test controls that later end-to-end tests of master rely on.
#include <gtest/gtest.h>

#include <future>

#include "testbed_env.h"

namespace testbed_test {
namespace {

using testsupport::runProcess;

// Each case needs its own relay, because the number of questions is fixed by a start argument. The
// client's code and the prompts it counts then show which factors were really asked for.
TEST(RelayLoginTest, KeyThenOneTimeCodeAnsweredPerQuestion) {
  struct Case {
    std::string questions;
    std::optional<std::string> code;
    bool ok;
    // Questions the client was asked, not login attempts: two questions in one login count 2, and
    // a wrong code with one question still counts 1.
    int prompts;
  };
  const Case cases[] = {
      {"1", kFixedCode, true, 1},
      {"2", kFixedCode, true, 2},
      {"0", kFixedCode, true, 0},  // the key alone
      {"1", "654321", false, 1},
      {"1", std::nullopt, false, 0},  // a client without a second factor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("questions " + c.questions);
    Testbed tb;
    tb.startRelay({"-totp-questions", c.questions});
    LoginOptions o;
    o.code = c.code;
    auto conn = tb.login(o);
    EXPECT_EQ(conn.ok(), c.ok) << conn.error().message();
    if (!c.ok) {
      EXPECT_NE(conn.error().message().find("unable to authenticate"), std::string::npos);
    }
    EXPECT_EQ(o.prompts->load(), c.prompts);
  }
}

TEST(RelayLoginTest, RefusesUnknownKeyWrongUserAndOtherHostKey) {
  Testbed tb;
  tb.startRelay({"-user", "master"});
  LoginOptions stranger;
  stranger.key = ssh::generateEd25519();
  auto a = tb.login(stranger);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().message().find("unable to authenticate"), std::string::npos);
  // The count is read after the login has ended, so a zero covers the whole attempt.
  EXPECT_EQ(stranger.prompts->load(), 0) << "no code may be asked before the key is accepted";

  // Only the user name differs from a login that works, so the refusal comes from the relay's
  // -user setting.
  LoginOptions otherUser;
  otherUser.user = "root";
  EXPECT_FALSE(tb.login(otherUser).ok());

  // The relay presents the key it was given: a client pinned to another key stops.
  tb.relayKey = ssh::generateEd25519();
  // The key must be swapped after startRelay: the running relay keeps presenting the earlier one,
  // and only the client's expectation changes. The error checked below is therefore the client's
  // own, not a refusal by the relay.
  auto c = tb.login();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("relay host key does not match"), std::string::npos);
}

// No relay is started here. The key file already exists once the Testbed is built, and the binary
// prints the public half and exits.
TEST(RelayLoginTest, PrintKeyGivesTheHostKeyLine) {
  Testbed tb;
  auto r = runProcess(kRelayBin, {"-hostkey", tb.path("relay_key"), "-print-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto parsed = ssh::parseAuthorizedKey(r.out);
  ASSERT_TRUE(parsed.ok()) << r.out;
  // Compares the parsed keys, not the text, so the layout of the printed line does not matter.
  EXPECT_EQ(parsed->key, tb.relayKey.publicKey());
}

// RFC 6238 appendix B (SHA-1 vectors, last six of the eight digits), with the neighbouring
// steps the relay tolerates.
TEST(RelayTotpTest, CodesFollowRfc6238) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  // Both are strings: the time goes straight onto the command line, and a code such as 081804 must
  // keep its leading zero.
  struct Case {
    std::string time, code;
  };
  // 1111111109 and 1111111111 are two seconds apart but on either side of a 30-second boundary
  // (steps 37037036 and 37037037), so their codes differ. 20000000000 does not fit in 32 bits and
  // would fail with a truncated clock.
  const Case cases[] = {
      {"59", "287082"},         {"1111111109", "081804"}, {"1111111111", "050471"},
      {"1234567890", "005924"}, {"2000000000", "279037"}, {"20000000000", "353130"},
  };
  for (const auto& c : cases) {
    auto r = runProcess(kRelayBin, {"-totp-secret", secret, "-totp-time", c.time, "-print-totp"});
    EXPECT_EQ(r.out, c.code + "\n") << "time " << c.time << ": " << r.err;
  }

  // Login at a fixed clock: the step's code and the previous step's code pass, older ones not.
  struct LoginCase {
    std::string time;
    bool ok;
  };
  // With 30-second steps, 59 falls in step 1, 89 in step 2 and 119 in step 3. The code 287082
  // belongs to step 1, so it is current, one step old and two steps old in turn.
  for (const auto& c : {LoginCase{"59", true}, LoginCase{"89", true}, LoginCase{"119", false}}) {
    Testbed tb;
    tb.startRelay({"-totp-secret", secret, "-totp-time", c.time});
    LoginOptions o;
    o.code = "287082";
    auto conn = tb.login(o);
    EXPECT_EQ(conn.ok(), c.ok) << "time " << c.time;
  }
}

TEST(RelayResumeTest, TokenLogsInAgainUntilForgotten) {
  Testbed tb;
  tb.startRelay();
  auto first = tb.login();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The token is requested over a connection that has passed both factors. That connection stays
  // open, as the last request of this test is sent on it.
  const std::string token = Testbed::resumeToken(**first);
  ASSERT_FALSE(token.empty());
  ASSERT_GE(token.size(), 32u);
  EXPECT_EQ(tb.relay().log().find(token), std::string::npos) << "token in the log";

  LoginOptions again;
  // Without a code the token is the only second factor on offer, so a successful login with no
  // prompts must have used it.
  again.code.reset();
  again.token = token;
  auto second = tb.login(again);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(again.prompts->load(), 0);

  // A token is bound to the key that obtained it.
  LoginOptions otherKey = again;
  otherKey.key = ssh::generateEd25519();
  EXPECT_FALSE(tb.login(otherKey).ok());

  LoginOptions wrong = again;
  // Shifts the token by one character and keeps its length, so the refusal cannot be due to the
  // size alone.
  wrong.token = token.substr(1) + "0";
  auto bad = tb.login(wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("unable to authenticate"), std::string::npos);

  EXPECT_EQ(tb.control("forget"), "ok");
  // These are the same options that logged in above, so the relay's forgetting is what makes them
  // fail.
  auto forgotten = tb.login(again);
  ASSERT_FALSE(forgotten.ok());
  EXPECT_NE(forgotten.error().message().find("unable to authenticate"), std::string::npos);

  EXPECT_EQ(tb.control("resume refuse"), "ok");
  auto r2 = (*first)->sendRequest("resume@corvane", true,
                                  ssh::asBytes(proto::Marshal(proto::ResumeRequest{})));
  // Two results are checked: r2.ok() says that an answer arrived, r2->ok whether the relay granted
  // the request. A refusal is still an answer.
  ASSERT_TRUE(r2.ok());
  EXPECT_FALSE(r2->ok);
}

TEST(RelayRequestTest, KeepaliveAnswersFollowTheControl) {
  Testbed tb;
  tb.startRelay();
  auto conn = tb.login();
  ASSERT_TRUE(conn.ok());
  auto keepalive = [&] { return (*conn)->sendRequest("keepalive@corvane", true); };
  auto ok = keepalive();
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(tb.control("keepalive fail"), "ok");
  auto failed = keepalive();
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->ok);

  // Silent: the request stays unanswered until the connection is dropped.
  EXPECT_EQ(tb.control("keepalive silent"), "ok");
  // The call blocks until an answer or the end of the connection, so it needs its own thread while
  // this one drives the relay.
  auto pending = std::async(std::launch::async, keepalive);
  // Wait until the relay reports the request as held. Otherwise the zero-length wait below could
  // find it pending merely because it had not arrived yet.
  ASSERT_TRUE(tb.awaitControl("held", "ok 1"));
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(tb.control("masters"), "ok 1");
  EXPECT_EQ(tb.control("drop"), "ok");
  // Dropping the connection is what releases the blocked call, so get() returns here with an error
  // instead of a reply.
  auto dropped = pending.get();
  EXPECT_FALSE(dropped.ok()) << "an answer arrived";
  (*conn)->wait();
  ASSERT_TRUE(tb.awaitControl("masters", "ok 0"));
}

TEST(RelayRequestTest, InvitationsListAndRevoke) {
  Testbed tb;
  tb.startRelay(
      {"-invite-commands", "-download-base", "https://dl.example.test", "-max-invites", "2"});
  auto conn = tb.login();
  ASSERT_TRUE(conn.ok());
  // Throws on a transport error because gtest's ASSERT macros cannot be used in a lambda that
  // returns a value; gtest reports the exception as a test failure. A refusal by the relay is
  // returned for the caller to check.
  auto send = [&](const std::string& name, const std::string& body) {
    auto r = (*conn)->sendRequest(name, true, ssh::asBytes(body));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  };

  auto created = send("invite@corvane", proto::Marshal(proto::InviteRequest{1, 600, "Kunde A", 0}));
  ASSERT_TRUE(created.ok);
  proto::InviteReply inv;
  ASSERT_FALSE(proto::Unmarshal(ssh::asText(created.payload), inv));
  EXPECT_EQ(inv.uses, 1) << "0 uses means one";
  // Four characters, a dash and four more; the removal of the dash further down relies on this
  // form.
  ASSERT_EQ(inv.code.size(), 9u);
  EXPECT_NE(inv.windows.find("-invite " + inv.code), std::string::npos);
  EXPECT_NE(inv.linux.find("https://dl.example.test/"), std::string::npos);
  auto now = std::chrono::system_clock::now();
  // The invitation was requested for 600 seconds; ten seconds either way allow for the time the
  // request takes.
  EXPECT_GT(inv.expires.t, now + std::chrono::seconds(590));
  EXPECT_LT(inv.expires.t, now + std::chrono::seconds(610));

  // A use count of -1 is kept as given and listed again below. This invitation is the second of
  // the two allowed, so the next request is refused.
  auto any = send("invite@corvane", proto::Marshal(proto::InviteRequest{1, 60, "", -1}));
  ASSERT_TRUE(any.ok);
  EXPECT_FALSE(send("invite@corvane", proto::Marshal(proto::InviteRequest{1, 60, "", 1})).ok)
      << "beyond -max-invites";

  // An agent that comes with the invitation counts as used and connected.
  auto& agent = tb.startAgent({"-invite", inv.code});
  auto listed = send("invites@corvane", proto::Marshal(proto::InvitesRequest{}));
  ASSERT_TRUE(listed.ok);
  proto::InvitesReply invites;
  ASSERT_FALSE(proto::Unmarshal(ssh::asText(listed.payload), invites));
  ASSERT_EQ(invites.invites.size(), 2u);
  const auto& first = invites.invites[0];
  EXPECT_EQ(first.code, inv.code);
  EXPECT_EQ(first.note, "Kunde A");
  EXPECT_EQ(first.createdBy, "master");
  EXPECT_EQ(first.maxUses, 1);
  EXPECT_EQ(first.used, 1);
  EXPECT_EQ(first.connected, 1);
  EXPECT_EQ(invites.invites[1].maxUses, -1);

  // A used-up invitation admits no further agent.
  EXPECT_THROW(tb.startAgent({"-invite", inv.code}), std::runtime_error);

  auto unknown = send("revoke@corvane", proto::Marshal(proto::RevokeRequest{1, "ZZZZ-0000"}));
  EXPECT_FALSE(unknown.ok);
  // Codes match as typed by an operator: any case, without the dash.
  std::string typed = inv.code.substr(0, 4) + inv.code.substr(5);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto revoked = send("revoke@corvane", proto::Marshal(proto::RevokeRequest{1, typed}));
  ASSERT_TRUE(revoked.ok);
  proto::RevokeReply rr;
  ASSERT_FALSE(proto::Unmarshal(ssh::asText(revoked.payload), rr));
  // Revoking also disconnects the agent that came in with the invitation. It then exits with
  // status 0, and the session list is empty.
  EXPECT_EQ(rr.disconnected, 1);
  EXPECT_EQ(agent.waitExit(std::chrono::seconds(20)), std::optional<int>(0));
  auto l = Testbed::list(**conn);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->sessions.empty());
}

TEST(RelayRequestTest, RefusalsRawRepliesAndMalformedRequests) {
  Testbed tb;
  tb.startRelay();
  auto conn = tb.login();
  ASSERT_TRUE(conn.ok());
  struct Case {
    std::string control, name, body;
    bool ok;
    std::string payload;  // checked when not empty
  };
  const Case cases[] = {
      {"", "list@corvane", "{\"version\":1}", true, "{\"sessions\":[]}"},
      {"", "list@corvane", "{\"version\":2}", false, ""},
      {"", "list@corvane", "not json", false, ""},
      {"", "invite@corvane", "{\"version\":1,\"ttl\":\"x\"}", false, ""},
      {"", "other@corvane", "{\"version\":1}", false, ""},
      {"refuse list on", "list@corvane", "{\"version\":1}", false, ""},
      {"refuse list off", "list@corvane", "{\"version\":1}", true, "{\"sessions\":[]}"},
      {"raw invites {\"invites\":7}", "invites@corvane", "{\"version\":1}", true,
       "{\"invites\":7}"},
      {"raw invites off", "invites@corvane", "{\"version\":1}", true, "{\"invites\":[]}"},
  };
  // The cases share one relay and one connection, so their order matters: a control stays in force
  // until a later case switches it off. Each refusal must also leave the connection usable for the
  // next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control + " " + c.name + " " + c.body);
    if (!c.control.empty()) {
      EXPECT_EQ(tb.control(c.control), "ok");
    }
    auto r = (*conn)->sendRequest(c.name, true, ssh::asBytes(c.body));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ok, c.ok);
    if (!c.payload.empty()) {
      EXPECT_EQ(std::string(ssh::asText(r->payload)), c.payload);
    }
  }
  // An unknown control command must not be answered with ok, or a mistyped one in a test would go
  // unnoticed.
  EXPECT_NE(tb.control("nonsense"), "ok");
}

}  // namespace
}  // namespace testbed_test
