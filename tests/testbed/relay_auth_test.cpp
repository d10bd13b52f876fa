// The relay's two-factor login against a client that knows the operator's public key but not
// its private half: asking whether the key would do must not count as the first factor, so
// a correct one-time code or a valid resume token alone gets nobody in.
#include <gtest/gtest.h>

#include "ssh/hand_auth_client.h"
#include "testbed_env.h"

namespace testbed_test {
namespace {

using sshtest::HandClient;

std::shared_ptr<ssh::Transport> handshake(Testbed& tb) {
  auto s = ssh::dialTCP("127.0.0.1", static_cast<uint16_t>(tb.relay().intField("ssh")),
                        std::chrono::seconds(5));
  if (!s) return nullptr;
  ssh::TransportConfig tc;
  tc.hostKeyCallback = [](const ssh::PublicKey&) { return base::Error(); };
  auto t = ssh::Transport::handshake(std::move(*s), tc);
  return t ? *t : nullptr;
}

TEST(RelayLoginTest, QueriedKeyIsNoFirstFactor) {
  Testbed tb;
  tb.startRelay({"-totp-questions", "1"});
  // A real token, bound to the operator key, from a proper login.
  auto first = tb.login();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string token = Testbed::resumeToken(**first);
  ASSERT_FALSE(token.empty());

  const ssh::PublicKey key = tb.operatorKey.publicKey();
  const uint8_t pkOk = ssh::kMsgUserauthPkOk, fail = ssh::kMsgUserauthFailure,
                ok = ssh::kMsgUserauthSuccess;
  struct Case {
    const char* name;
    bool sign;
    bool token;  // the resume token instead of the code
    uint8_t keyReply, secondReply;
  };
  const Case cases[] = {
      {"query, then the code", false, false, pkOk, fail},
      {"query, then the token", false, true, pkOk, fail},
      {"signature, then the code", true, false, fail, ok},
      {"signature, then the token", true, true, fail, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = handshake(tb);
    ASSERT_TRUE(t);
    HandClient hc(t);
    ASSERT_TRUE(hc.startService());
    EXPECT_EQ(hc.publicKey("master", key, c.sign ? tb.operatorKey : ssh::Signer()), c.keyReply);
    EXPECT_EQ(hc.lastPartial(), c.sign);
    EXPECT_EQ(c.token ? hc.password("master", token) : hc.keyboardInteractive("master", kFixedCode),
              c.secondReply);
    t->close();
  }
}

}  // namespace
}  // namespace testbed_test
