// The SSH agent client: against OpenSSH's ssh-agent for every key type, and against a
// scripted agent that lies about lengths, sends too much, stalls, or signs with another key.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "keys_test_util.h"
#include "ssh/agent.h"
#include "ssh/keys.h"
#include "support/ssh_agents.h"

namespace ssh {
namespace {

using keytest::TempDir;
using testsupport::OpenSSHAgent;
using testsupport::ScriptedAgent;

// Has ssh-keygen write the key pair into dir and returns the private key parsed from that file.
// The passphrase is put between single quotes, so it must not contain one, while args goes in
// unquoted and may hold several options. A failed step is recorded without ending the test, and a
// key that cannot be parsed gives an empty Signer.
Signer keygen(const TempDir& dir, const std::string& name, const std::string& args,
              const std::string& passphrase = "") {
  auto r = keytest::run(
      fmt::format("ssh-keygen -q {} -N '{}' -C {} -f {}", args, passphrase, name, dir.file(name)));
  EXPECT_EQ(r.status, 0) << r.out;
  auto signer = parsePrivateKey(keytest::readFile(dir.file(name)), passphrase);
  EXPECT_TRUE(signer) << signer.error().message();
  return signer ? *signer : Signer();
}

// Turns the written bytes into a string, the form in which ScriptedAgent::frame is given a
// message.
std::string body(const Writer& w) { return std::string(w.bytes().begin(), w.bytes().end()); }

// Builds the framed reply to a list request: the type byte, the number of keys, then a blob and a
// comment for each key.
std::string identitiesAnswer(const std::vector<PublicKey>& keys) {
  Writer w;
  w.byte(kAgentIdentitiesAnswer).u32(static_cast<uint32_t>(keys.size()));
  for (const auto& k : keys) w.string(k.blob()).string("comment");
  return ScriptedAgent::frame(body(w));
}

TEST(Agent, OpenSSHAgentSignsWithEveryKeyType) {
  TempDir dir;
  OpenSSHAgent agent(dir.file("agent.sock"));
  // RSA is listed with two algorithms because one RSA key can sign with either SHA-256 or SHA-512.
  struct Case {
    std::string name, args;
    std::vector<std::string> algorithms;
  } cases[] = {
      {"ed25519", "-t ed25519", {"ssh-ed25519"}},
      {"p256", "-t ecdsa -b 256", {"ecdsa-sha2-nistp256"}},
      {"p384", "-t ecdsa -b 384", {"ecdsa-sha2-nistp384"}},
      {"p521", "-t ecdsa -b 521", {"ecdsa-sha2-nistp521"}},
      {"rsa", "-t rsa -b 2048", {"rsa-sha2-256", "rsa-sha2-512"}},
  };
  // Passphrase-protected files: ssh-add unlocks them once, master never needs the passphrase.
  for (const auto& c : cases) {
    keygen(dir, c.name, c.args, "secret words");
    auto added = agent.add(dir.file(c.name), "secret words", dir.file(""));
    ASSERT_EQ(added.status, 0) << added.err;
  }
  AgentClient client(agent.socket());
  auto ids = client.identities();
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), std::size(cases));

  const std::string data = "session id and request";
  for (const auto& c : cases) {
    // The file is still locked and no passphrase is given here; its public key is enough to find
    // the matching signer in the agent.
    auto pub = privateKeyFilePublicKey(keytest::readFile(dir.file(c.name)));
    ASSERT_TRUE(pub) << c.name << ": " << pub.error().message();
    auto signer = findAgentSigner(*pub, {agent.socket()});
    ASSERT_TRUE(signer) << signer.error().message();
    // The result has two levels: the outer one tells whether the search worked, the inner one
    // whether an agent holds the key. Both must be checked before the signer is used.
    ASSERT_TRUE(signer->has_value()) << c.name;
    for (const auto& alg : c.algorithms) {
      auto sig = (*signer)->sign(asBytes(data), alg);
      ASSERT_TRUE(sig) << alg << ": " << sig.error().message();
      VerifyOptions opts;
      opts.algorithm = alg;
      EXPECT_TRUE(pub->verify(asBytes(data), *sig, opts).ok()) << alg;
    }
    // The private half is not here to be written out.
    EXPECT_FALSE(marshalOpenSSHPrivateKey(**signer)) << c.name;
  }
}

TEST(Agent, AbsentAgentOrKeyGivesNothing) {
  TempDir dir;
  Signer mine = keygen(dir, "mine", "-t ed25519");
  Signer other = keygen(dir, "other", "-t ed25519");
  // No agent at all, a stale socket path, an empty list.
  auto none = findAgentSigner(mine.publicKey(), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto stale = findAgentSigner(mine.publicKey(), {dir.file("gone.sock")});
  // A socket path that does not exist is not an error, but a search that found nothing.
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_FALSE(stale->has_value());

  OpenSSHAgent agent(dir.file("agent.sock"));
  ASSERT_EQ(agent.add(dir.file("other"), "", dir.file("")).status, 0);
  // The missing socket comes first in the list, so the search has to pass over it and go on to the
  // running agent.
  auto otherOnly = findAgentSigner(mine.publicKey(), {dir.file("gone.sock"), agent.socket()});
  ASSERT_TRUE(otherOnly) << otherOnly.error().message();
  EXPECT_FALSE(otherOnly->has_value());
  auto found = findAgentSigner(other.publicKey(), {dir.file("gone.sock"), agent.socket()});
  ASSERT_TRUE(found && found->has_value());

  // The agent goes away after the key was found: the next signature fails clearly.
  agent.kill();
  // The signer needs the agent at the moment of signing, not just while the key is looked up, and
  // its error names the socket path.
  auto sig = (*found)->sign(asBytes("data"));
  ASSERT_FALSE(sig);
  EXPECT_TRUE(base::is(sig.error(), ErrAgent));
  EXPECT_NE(sig.error().message().find("cannot reach " + dir.file("agent.sock")), std::string::npos)
      << sig.error().message();
}

TEST(Agent, PublicKeyOfKeyFiles) {
  TempDir dir;
  Signer enc = keygen(dir, "enc", "-t ecdsa -b 384", "pw");
  auto pub = privateKeyFilePublicKey(keytest::readFile(dir.file("enc")));
  ASSERT_TRUE(pub) << pub.error().message();
  // The file is encrypted and no passphrase is passed, so the key must come from the part of the
  // OpenSSH format that stays readable.
  EXPECT_TRUE(*pub == enc.publicKey());
  // PEM files keep no public key apart from the private one.
  keygen(dir, "pem", "-t rsa -b 2048 -m PEM");
  EXPECT_FALSE(privateKeyFilePublicKey(keytest::readFile(dir.file("pem"))));
  EXPECT_FALSE(privateKeyFilePublicKey(keytest::readFile(dir.file("pem.pub"))));
}

TEST(Agent, HostileRepliesGiveClearErrors) {
  TempDir dir;
  Signer mine = keygen(dir, "mine", "-t ed25519");
  Signer other = keygen(dir, "other", "-t ed25519");
  const std::string listMine = identitiesAnswer({mine.publicKey()});
  // Signs the data of the request with the given key, whatever key the request's blob names. That
  // allows a well-formed reply carrying the wrong signature. A request that cannot be read gives
  // an empty string, which is the same reply as in the silence case.
  auto signatureBy = [](const Signer& s, const std::string& request) {
    // The request: type, string key blob, string data, uint32 flags.
    Reader r(request);
    uint8_t type = 0;
    std::span<const uint8_t> blob, data;
    uint32_t flags = 0;
    if (!r.byte(type) || !r.string(blob) || !r.string(data) || !r.u32(flags)) return std::string();
    Writer w;
    w.byte(kAgentSignResponse).string(*s.sign(data));
    return ScriptedAgent::frame(body(w));
  };
  struct Case {
    std::string name;
    // The reply to the sign request (the list of keys is always the operator's key).
    std::function<std::string(const std::string&)> signReply;
    // A part of the expected message; the loop searches for it and does not compare the whole
    // text.
    std::string expected;
  } cases[] = {
      {"signature of another key", [&](const std::string& req) { return signatureBy(other, req); },
       "does not verify"},
      {"refusal", [](const std::string&) { return ScriptedAgent::frame("\x05"); },
       "refused to sign"},
      {"zero length", [](const std::string&) { return std::string(4, '\0'); }, "empty reply"},
      {"huge length", [](const std::string&) { return std::string("\x7f\xff\xff\xff") + "\x0e"; },
       "reply of 2147483647 bytes exceeds the limit of 262144 bytes"},
      {"one byte over the limit",
       [](const std::string&) {
         // Just one byte above kAgentMaxMessage, so a limit check that is off by one shows up
         // here.
         return ScriptedAgent::frame(std::string(kAgentMaxMessage + 1, 'x'));
       },
       "exceeds the limit"},
      {"length longer than the data",
       [](const std::string&) { return std::string("\0\0\0\x40", 4) + "\x0e\0\0"; },
       "closed the connection"},
      {"signature length beyond the message",
       [](const std::string&) { return ScriptedAgent::frame(std::string("\x0e\0\0\x10\0ab", 7)); },
       "malformed signature reply"},
      {"trailing bytes",
       [&](const std::string& req) {
         std::string good = signatureBy(mine, req);
         // Raises the lowest byte of the big-endian length to cover the extra "!", so the frame
         // itself is consistent and the surplus byte lies inside the message. An Ed25519 reply has
         // 1 + 4 + 83 = 88 bytes, so 88 becomes 89 and no carry is needed.
         good[3] = static_cast<char>(good[3] + 1);
         return good + "!";
       },
       "malformed signature reply"},
      {"wrong message type",
       [](const std::string&) { return ScriptedAgent::frame("\x0c\0\0\0\0"); },
       "unexpected reply type 12"},
      {"silence", [](const std::string&) { return std::string(); }, "no answer from"},
  };
  for (const auto& c : cases) {
    // The first byte of a request is its type. Listing succeeds in each case, so the scripted
    // reply is met only once the key has been found and a signature is asked for. The agent is
    // destroyed at the end of each round, before the next one uses the same socket path.
    ScriptedAgent agent(dir.file("hostile.sock"), [&](const std::string& req) {
      return req[0] == kAgentRequestIdentities ? listMine : c.signReply(req);
    });
    auto found = findAgentSigner(mine.publicKey(), {dir.file("hostile.sock")},
                                 std::chrono::milliseconds(300));
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto sig = (*found)->sign(asBytes("data"));
    ASSERT_FALSE(sig) << c.name;
    EXPECT_TRUE(base::is(sig.error(), ErrAgent)) << c.name;
    EXPECT_NE(sig.error().message().find(c.expected), std::string::npos)
        << c.name << ": " << sig.error().message();
  }
}

TEST(Agent, HostileKeyListsGiveClearErrors) {
  TempDir dir;
  Signer mine = keygen(dir, "mine", "-t ed25519");
  // The explicit string lengths keep the zero bytes. The first reply announces 4294967295 keys and
  // holds none. The second announces one key with a blob of 64 bytes, of which 4 follow: 1 + 4 + 4
  // + 4 = 13 bytes.
  struct Case {
    std::string name, reply, expected;
  } cases[] = {
      {"a count far beyond the data", ScriptedAgent::frame(std::string("\x0c\xff\xff\xff\xff", 5)),
       "does not fit"},
      {"a truncated entry",
       ScriptedAgent::frame(std::string("\x0c\0\0\0\x01\0\0\0\x40\0\0\0\0", 13)),
       "malformed list of keys"},
      {"huge length", std::string("\x10\0\0\0", 4), "exceeds the limit"},
      {"silence", "", "no answer from"},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent(dir.file("hostile.sock"), [&](const std::string&) { return c.reply; });
    // The limit of 300 ms keeps the silence case short.
    auto found = findAgentSigner(mine.publicKey(), {dir.file("hostile.sock")},
                                 std::chrono::milliseconds(300));
    // Here the search itself fails: an agent that answers wrongly is an error, unlike one that
    // cannot be reached.
    ASSERT_FALSE(found) << c.name;
    EXPECT_TRUE(base::is(found.error(), ErrAgent)) << c.name;
    EXPECT_NE(found.error().message().find(c.expected), std::string::npos)
        << c.name << ": " << found.error().message();
  }
  // Keys of unknown types and a refusal to list are no error: they just offer nothing.
  Writer w;
  // The count of 2 includes the unreadable blob, so the parser has to step over that entry,
  // comment included, to find the second one.
  w.byte(kAgentIdentitiesAnswer).u32(2).string("not a key blob").string("x");
  w.string(mine.publicKey().blob()).string("mine");
  auto ids = parseAgentIdentities(w.bytes());
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].comment, "mine");
  // The single type byte is a complete reply and gives success with an empty list.
  auto refused = parseAgentIdentities(std::vector<uint8_t>{kAgentFailure});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->empty());
}

TEST(Agent, SignRequestCarriesTheRsaFlags) {
  TempDir dir;
  Signer rsa = keygen(dir, "rsa", "-t rsa -b 2048");
  // Both requests name the same key blob; the hash is chosen by the flags word alone, so a wrong
  // flag would ask for the other algorithm.
  for (auto [alg, flags] : {std::pair{kSigRsaSha256, kAgentFlagRsaSha256},
                            std::pair{kSigRsaSha512, kAgentFlagRsaSha512}}) {
    const Bytes request = agentSignRequest(rsa.publicKey(), asBytes("abc"), alg);
    Reader r(request);
    uint8_t type = 0;
    Bytes blob;
    std::string data;
    uint32_t got = 0;
    // The fields are read in wire order, since && stops at the first failure, and r.empty() makes
    // sure that nothing follows the flags.
    ASSERT_TRUE(r.byte(type) && r.string(blob) && r.string(data) && r.u32(got) && r.empty());
    EXPECT_EQ(type, kAgentSignRequest);
    EXPECT_EQ(blob, rsa.publicKey().blob());
    EXPECT_EQ(data, "abc");
    EXPECT_EQ(got, flags) << alg;
  }
}

}  // namespace
}  // namespace ssh
