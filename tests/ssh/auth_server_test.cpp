// The server's authentication layer against a hand-driven client that sends exactly the
// requests a hostile client would: a key that is only queried (never signed for) or signed by
// another key must not pass as a first factor, and nothing proven for one user carries over
// to another.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hand_auth_client.h"
#include "ssh/auth_server.h"
#include "ssh/messages.h"
#include "ssh/server.h"
#include "ssh/transport.h"
#include "ssh_test_util.h"

namespace ssh {
namespace {

using sshtest::HandClient;

// Runs the library's server on its own thread over a connected stream pair, while the test thread
// plays the client and sends one authentication request after another. The config callbacks decide
// from what the library hands them, and a shared Seen records the calls to the publicKey callback.
// Each test then compares three views of one dialogue: the reply codes the client read, the
// recorded calls and the login state that accept returned. The server has to be running before the
// client's handshake starts, and its future is collected only once the dialogue has ended.
constexpr const char* kCode = "424242";

// What the publicKey callback was asked.
struct Seen {
  // The callback appends on the server's thread and the test reads from its own, so both take this
  // lock.
  std::mutex mu;
  std::vector<bool> verified;  // one entry per call
};

// A server that wants the operator key, then a one-time code or a resume token, deciding
// only from what the library reports as verified.
ServerConfig twoFactorServer(const Signer& hostKey, const PublicKey& allowed,
                             std::shared_ptr<Seen> seen) {
  ServerConfig sc;
  sc.hostKeys = {hostKey};
  // A matching key earns Partial, so by itself it never logs anyone in. Both the queried and the
  // signed form reach this callback, told apart by req.verified.
  sc.auth.publicKey = [allowed, seen](const PublicKeyRequest& req) {
    {
      std::lock_guard lock(seen->mu);
      seen->verified.push_back(req.verified);
    }
    return req.user == "alice" && req.key == allowed ? AuthDecision::Partial : AuthDecision::Reject;
  };
  sc.auth.keyboardInteractive = [allowed](const std::string&, KeyboardInteractiveChallenge& ch,
                                          const AuthState& st) {
    // Compares the whole list: exactly one verified key, the allowed one. After a mere query the
    // list is still empty, so even the right code is rejected.
    if (st.verifiedKeys != std::vector<PublicKey>{allowed}) return AuthDecision::Reject;
    auto a = ch.ask("", "", {{"Code: ", false}});
    // The ask can fail, so its result is tested before the first answer is read.
    return a && (*a)[0] == kCode ? AuthDecision::Accept : AuthDecision::Reject;
  };
  sc.auth.password = [allowed](const std::string&, const std::string& pw, const AuthState& st) {
    // The empty check must come first, because back() on an empty vector is undefined.
    bool keyProven = !st.verifiedKeys.empty() && st.verifiedKeys.back() == allowed;
    return keyProven && pw == "token" ? AuthDecision::Accept : AuthDecision::Reject;
  };
  return sc;
}

// Members are destroyed in reverse order: the client is released first, then the future, whose
// destructor waits for accept to return.
struct Started {
  std::future<base::Result<std::shared_ptr<ServerConn>>> server;
  std::shared_ptr<Transport> client;
};

Started start(const ServerConfig& sc) {
  auto [a, b] = sshtest::streamPair();
  Started s;
  // The config is captured by copy because callers may pass a temporary that is gone while accept
  // is still running.
  s.server = std::async(std::launch::async, [sc, b = b] { return Server(sc).accept(b); });
  TransportConfig tc;
  tc.hostKeyCallback = [](const PublicKey&) { return base::Error(); };
  // If the handshake fails, client stays null, so callers assert on it before use.
  auto t = Transport::handshake(a, tc);
  if (t) s.client = *t;
  return s;
}

TEST(ServerAuth, OnlyASignedKeyPassesTheFirstFactor) {
  const Signer hostKey = generateEd25519();
  const Signer user = generateEd25519();
  const Signer other = generateEd25519();
  const PublicKey key = user.publicKey();

  enum class Step { Query, SignedByOwner, SignedByOther, Code, Token, CodeAsBob };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint8_t> replies;  // the server's answer to each step
    // The expected req.verified values. A signature by the wrong key leaves this empty: it is
    // refused before the callback is asked.
    std::vector<bool> verifiedCalls;
    bool loggedIn;
  };
  // Partial success also travels as kMsgUserauthFailure, so "fail" in the table covers both a
  // refusal and an accepted first factor. In "query, signature, code" the replies are pkOk, fail,
  // ok, and the middle one is progress.
  const uint8_t pkOk = kMsgUserauthPkOk, fail = kMsgUserauthFailure, ok = kMsgUserauthSuccess;
  const std::vector<Case> cases = {
      {"query only, then the code", {Step::Query, Step::Code}, {pkOk, fail}, {false}, false},
      {"query only, then a token", {Step::Query, Step::Token}, {pkOk, fail}, {false}, false},
      {"signed by another key, then the code",
       {Step::SignedByOther, Step::Code},
       {fail, fail},
       {},
       false},
      {"key proven for alice, code sent as bob",
       {Step::SignedByOwner, Step::CodeAsBob},
       {fail, fail},
       {true},
       false},
      {"query, signature, code",
       {Step::Query, Step::SignedByOwner, Step::Code},
       {pkOk, fail, ok},
       {false, true},
       true},
      {"signature, then token", {Step::SignedByOwner, Step::Token}, {fail, ok}, {true}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto seen = std::make_shared<Seen>();
    Started s = start(twoFactorServer(hostKey, key, seen));
    ASSERT_TRUE(s.client);
    HandClient c(s.client);
    ASSERT_TRUE(c.startService());
    std::vector<uint8_t> replies;
    for (Step step : tc.steps) {
      switch (step) {
        case Step::Query:
          // The default Signer means no signature, which turns the request into a query.
          replies.push_back(c.publicKey("alice", key, Signer()));
          break;
        case Step::SignedByOwner:
          replies.push_back(c.publicKey("alice", key, user));
          // The reply code alone can't show that the key was accepted; the partial flag can.
          EXPECT_TRUE(c.lastPartial());
          break;
        case Step::SignedByOther:
          replies.push_back(c.publicKey("alice", key, other));
          break;
        case Step::Code:
          replies.push_back(c.keyboardInteractive("alice", kCode));
          break;
        case Step::CodeAsBob:
          replies.push_back(c.keyboardInteractive("bob", kCode));
          break;
        case Step::Token:
          replies.push_back(c.password("alice", "token"));
          break;
      }
    }
    EXPECT_EQ(replies, tc.replies);
    // Cases that never log in leave the server expecting another request, so the connection is
    // closed before get() waits for accept.
    s.client->close();
    auto conn = s.server.get();
    EXPECT_EQ(conn.ok(), tc.loggedIn) << (conn.ok() ? "" : conn.error().message());
    if (conn.ok()) {
      EXPECT_EQ((*conn)->auth().publicKey, key);
      EXPECT_EQ((*conn)->auth().state.verifiedKeys, std::vector<PublicKey>{key});
      EXPECT_EQ((*conn)->auth().state.partialMethods, std::vector<std::string>{"publickey"});
    }
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->verified, tc.verifiedCalls);
  }
}

// A stateless key predicate that accepts outright still cannot log in a client that only
// queries: the query gets PK_OK, and only the signed request succeeds.
TEST(ServerAuth, QueryNeverSucceedsEvenWhenTheKeyIsAccepted) {
  const Signer hostKey = generateEd25519();
  const Signer user = generateEd25519();
  ServerConfig sc;
  sc.hostKeys = {hostKey};
  const PublicKey allowed = user.publicKey();
  // Ignores req.verified on purpose of the test: it answers Accept to a query too, so the refusal
  // to log in has to come from the library.
  sc.auth.publicKey = [allowed](const PublicKeyRequest& r) {
    return r.key == allowed ? AuthDecision::Accept : AuthDecision::Reject;
  };
  Started s = start(sc);
  ASSERT_TRUE(s.client);
  HandClient c(s.client);
  ASSERT_TRUE(c.startService());
  EXPECT_EQ(c.publicKey("alice", allowed, Signer()), kMsgUserauthPkOk);
  // A repeated query gets the same answer, so the first one left nothing behind that counts as
  // proof.
  EXPECT_EQ(c.publicKey("alice", allowed, Signer()), kMsgUserauthPkOk);
  EXPECT_EQ(c.publicKey("alice", allowed, user), kMsgUserauthSuccess);
  // No close is needed before get() here, since the successful login lets accept return.
  auto conn = s.server.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->auth().method, "publickey");
  s.client->close();
}

// Our own client logs in through both factors (key, then code) with the same server.
TEST(ServerAuth, TwoFactorLoginWithOurClient) {
  const Signer hostKey = generateEd25519();
  const Signer user = generateEd25519();
  auto seen = std::make_shared<Seen>();
  ServerConfig sc = twoFactorServer(hostKey, user.publicKey(), seen);
  sc.mux.channelTypes = {"session"};
  ClientConfig cc;
  cc.user = "alice";
  cc.hostKeyCallback = [](const PublicKey&) { return base::Error(); };
  // The key comes first because the server's code callback rejects anyone without a verified key.
  cc.auth = {AuthMethod::publicKeys({user}),
             AuthMethod::keyboardInteractive(
                 [](std::string_view, std::string_view, std::string_view,
                    bool) -> base::Result<std::string> { return std::string(kCode); })};
  auto [a, b] = sshtest::streamPair();
  auto fut = std::async(std::launch::async, [sc, b = b] { return Server(sc).accept(b); });
  auto client = Client::connect(a, cc);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto conn = fut.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The method names the factor that completed the login, while publicKey still holds the key
  // proven in the first step.
  EXPECT_EQ((*conn)->auth().method, "keyboard-interactive");
  EXPECT_EQ((*conn)->auth().publicKey, user.publicKey());
  (*client)->close();
}

}  // namespace
}  // namespace ssh
