/*
 * Exercises the SSH KEXINIT code from two sides: turning a KexInit into wire bytes and back, and
 * negotiating a client's and a server's offer into one set of algorithms. The codec tests compare
 * marshal and parseKexInit with bytes assembled by Raw, so a mistake shared by the encoder and
 * decoder still shows up. The negotiation tests build both offers with offer(), adjust individual
 * fields and then inspect the result or the error text of negotiate. Results are checked with
 * ASSERT before being dereferenced, because a failed parse or negotiation holds an error and no
 * value.
 */
#include "ssh/kexinit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/messages.h"

namespace ssh {
namespace {

using Names = std::vector<std::string>;

// The paired client-to-server and server-to-client lists all differ, so swapping two fields in
// either the encoder or the decoder changes the bytes or the parsed result. The empty languagesC2S
// covers a zero-length list, and the four distinct bytes of reserved expose a wrong byte order.
KexInit sampleInit() {
  KexInit k;
  for (size_t i = 0; i < k.cookie.size(); ++i) k.cookie[i] = static_cast<uint8_t>(0xa0 + i);
  k.kexAlgorithms = {"curve25519-sha256", "ecdh-sha2-nistp256", "ext-info-c"};
  k.hostKeyAlgorithms = {"ssh-ed25519", "rsa-sha2-512"};
  k.ciphersC2S = {"aes128-ctr"};
  k.ciphersS2C = {"aes256-ctr"};
  k.macsC2S = {"hmac-sha2-256"};
  k.macsS2C = {"hmac-sha2-512"};
  k.compressionC2S = {"none"};
  k.compressionS2C = {"zlib@openssh.com", "none"};
  k.languagesC2S = {};
  k.languagesS2C = {"en"};
  k.firstKexFollows = true;
  k.reserved = 0x01020304;
  return k;
}

// Builds wire bytes by hand, independent of Writer.
struct Raw {
  // Accumulates the payload. The append methods return *this, so calls chain in wire order.
  Bytes b;
  Raw& byte(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Raw& u32(uint32_t v) {
    // Emits the most significant byte first: 0x01020304 is appended as 01 02 03 04. The shift
    // count must stay signed, since an unsigned one would wrap past zero and the loop would not
    // end.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  // An SSH string is a four-byte length followed by the raw bytes with no terminator, so an empty
  // string still adds four zero bytes.
  Raw& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// A KEXINIT payload whose kex name-list is `kexList` and whose other lists are fixed.
Bytes payloadWithKexList(std::string_view kexList) {
  // The list text goes in unchecked, so malformed lists reach the parser intact. Because the
  // remaining fields are valid, a refusal can only come from kexList.
  Raw r;
  r.byte(kMsgKexInit);
  for (int i = 0; i < 16; ++i) r.byte(0);
  r.str(kexList).str("ssh-ed25519").str("aes128-ctr").str("aes128-ctr");
  r.str("hmac-sha2-256").str("hmac-sha2-256").str("none").str("none").str("").str("");
  r.byte(0).u32(0);
  return r.b;
}

// Checks the encoder against hand-built bytes first, then the decoder against the original fields.
// The second half relies on the first: wire is known to be correct before it is parsed.
TEST(KexInitTest, MarshalMatchesWireLayoutAndRoundTrips) {
  KexInit k = sampleInit();
  Raw want;
  // The literal 20 pins the message number itself, so a changed kMsgKexInit would fail here
  // instead of being matched by its own constant.
  want.byte(20);
  for (uint8_t c : k.cookie) want.byte(c);
  want.str("curve25519-sha256,ecdh-sha2-nistp256,ext-info-c")
      .str("ssh-ed25519,rsa-sha2-512")
      .str("aes128-ctr")
      .str("aes256-ctr")
      .str("hmac-sha2-256")
      .str("hmac-sha2-512")
      .str("none")
      .str("zlib@openssh.com,none")
      .str("")
      .str("en")
      .byte(1)
      .u32(0x01020304);
  Bytes wire = k.marshal();
  EXPECT_EQ(wire, want.b);

  auto parsed = parseKexInit(wire);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->cookie, k.cookie);
  EXPECT_EQ(parsed->kexAlgorithms, k.kexAlgorithms);
  EXPECT_EQ(parsed->hostKeyAlgorithms, k.hostKeyAlgorithms);
  EXPECT_EQ(parsed->ciphersC2S, k.ciphersC2S);
  EXPECT_EQ(parsed->ciphersS2C, k.ciphersS2C);
  EXPECT_EQ(parsed->macsC2S, k.macsC2S);
  EXPECT_EQ(parsed->macsS2C, k.macsS2C);
  EXPECT_EQ(parsed->compressionC2S, k.compressionC2S);
  EXPECT_EQ(parsed->compressionS2C, k.compressionS2C);
  EXPECT_EQ(parsed->languagesC2S, k.languagesC2S);
  EXPECT_EQ(parsed->languagesS2C, k.languagesS2C);
  EXPECT_TRUE(parsed->firstKexFollows);
  EXPECT_EQ(parsed->reserved, 0x01020304u);
  // Encoding the parsed value again must reproduce the same bytes, which shows that parsing lost
  // nothing the encoder needs.
  EXPECT_EQ(parsed->marshal(), wire);
}

TEST(KexInitTest, EveryTruncationIsRefused) {
  Bytes wire = sampleInit().marshal();
  // Stops one short of wire.size(), since the complete payload is valid. The cuts land inside the
  // cookie, in length prefixes, within names and in the final reserved word, so a bounds check
  // missing from any field would surface.
  for (size_t n = 0; n < wire.size(); ++n) {
    Bytes cut(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(parseKexInit(cut)) << "prefix of " << n << " bytes";
  }
}

TEST(KexInitTest, TrailingBytesAndWrongMessageNumberAreRefused) {
  Bytes wire = sampleInit().marshal();
  // Starts from a payload that parses, so the single extra zero byte is the sole reason for
  // refusal. The parser must consume its input exactly.
  Bytes longer = wire;
  longer.push_back(0);
  EXPECT_FALSE(parseKexInit(longer));
  Bytes wrongType = wire;
  wrongType[0] = kMsgNewKeys;
  EXPECT_FALSE(parseKexInit(wrongType));
  // A string length far beyond the payload.
  Bytes huge(wire.begin(), wire.begin() + 17);
  // The 17 bytes kept are the message number and the 16-byte cookie. The first list then claims
  // 0xffffffff bytes while just one follows, so the parser has to compare the length with what
  // remains, without an addition that could wrap.
  huge.insert(huge.end(), {0xff, 0xff, 0xff, 0xff, 'a'});
  EXPECT_FALSE(parseKexInit(huge));
}

TEST(KexInitTest, NameListSyntax) {
  // These strings sit on the limits: 64 characters pass and 65 fail, 128 names pass and 129 fail.
  // names128 starts with k0 and the loop adds k1 to k127. Its names are short, so the count alone
  // decides the outcome.
  const std::string name64(64, 'n');
  std::string names128 = "k0";
  for (int i = 1; i < 128; ++i) names128 += ",k" + std::to_string(i);
  const std::string names129 = names128 + ",k128";
  struct Case {
    std::string list;
    bool ok;
  } cases[] = {
      {"", true},
      {"a", true},
      {"a,b@example.com", true},
      {name64, true},
      {name64 + "x", false},  // over 64 characters
      {names128, true},
      {names129, false},  // too many names
      {"a,,b", false},
      {",a", false},
      {"a,", false},
      {",", false},
      {"a b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"caf\xc3\xa9", false},
  };
  // The NUL case is built with an explicit length of 3; without it the string would end at the NUL
  // and become the valid list "a". An empty list is accepted, but an empty name between, before or
  // after commas is not.
  for (const auto& c : cases) {
    auto parsed = parseKexInit(payloadWithKexList(c.list));
    EXPECT_EQ(parsed.ok(), c.ok) << "list \"" << c.list << "\"";
    if (parsed && c.ok && c.list == "a,b@example.com") {
      EXPECT_EQ(parsed->kexAlgorithms, (Names{"a", "b@example.com"}));
    }
  }
}

// A KexInit offering one list for everything unless overridden.
KexInit offer(Names kex, Names hostKeys, Names ciphers, Names macs, Names compression = {"none"}) {
  KexInit k;
  k.kexAlgorithms = std::move(kex);
  k.hostKeyAlgorithms = std::move(hostKeys);
  // The inner assignment moves the argument into the server-to-client list, and the outer one then
  // copies that list, so both directions end up filled. The MAC and compression lines work the
  // same way.
  k.ciphersC2S = k.ciphersS2C = std::move(ciphers);
  k.macsC2S = k.macsS2C = std::move(macs);
  k.compressionC2S = k.compressionS2C = std::move(compression);
  return k;
}

TEST(NegotiateTest, FirstClientChoiceTheServerSupportsWins) {
  // The two sides rank their choices differently, so the results show whose order counts. For key
  // exchange the client's first name is missing from the server's list, and its second,
  // ecdh-sha2-nistp256, wins although the server puts group14 first.
  KexInit client =
      offer({"curve25519-sha256", "ecdh-sha2-nistp256", "diffie-hellman-group14-sha256"},
            {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"}, {"aes128-ctr", "aes256-ctr"},
            {"hmac-sha2-256", "hmac-sha2-512"});
  // Reversing the client's lists for this direction alone makes the two directions settle on
  // different ciphers and MACs, which proves that they are negotiated separately.
  client.ciphersS2C = {"aes256-ctr", "aes128-ctr"};
  client.macsS2C = {"hmac-sha2-512", "hmac-sha2-256"};
  KexInit server = offer({"diffie-hellman-group14-sha256", "ecdh-sha2-nistp256"},
                         {"rsa-sha2-256", "rsa-sha2-512"}, {"aes256-ctr", "aes128-ctr"},
                         {"hmac-sha2-512", "hmac-sha2-256"}, {"zlib@openssh.com", "none"});
  auto n = negotiate(client, server);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->kex, "ecdh-sha2-nistp256");
  EXPECT_EQ(n->hostKey, "rsa-sha2-512");
  EXPECT_EQ(n->cipherC2S, "aes128-ctr");
  EXPECT_EQ(n->cipherS2C, "aes256-ctr");
  EXPECT_EQ(n->macC2S, "hmac-sha2-256");
  EXPECT_EQ(n->macS2C, "hmac-sha2-512");
  EXPECT_EQ(n->compressionC2S, "none");
  EXPECT_EQ(n->compressionS2C, "none");
  EXPECT_FALSE(n->strictKex());
  EXPECT_FALSE(n->clientWantsExtInfo);
  EXPECT_FALSE(n->serverSendsExtInfo);
}

TEST(NegotiateTest, NoCommonAlgorithmNamesTheCategoryAndBothLists) {
  const KexInit base =
      offer({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"});
  // Each row spoils one category through a captureless lambda, which converts to a plain function
  // pointer. The full message is compared, so the wording, the direction and the space-separated
  // lists are all fixed, including signalling names and the empty list shown as [].
  struct Case {
    void (*breakServer)(KexInit&);
    std::string message;
  } cases[] = {
      {[](KexInit& s) {
         s.kexAlgorithms = {"ecdh-sha2-nistp256", "ext-info-s"};
       },
       "ssh: no common algorithm for key exchange; client offered: [curve25519-sha256], server "
       "offered: [ecdh-sha2-nistp256 ext-info-s]"},
      {[](KexInit& s) { s.hostKeyAlgorithms = {"rsa-sha2-256"}; },
       "ssh: no common algorithm for host key; client offered: [ssh-ed25519], server offered: "
       "[rsa-sha2-256]"},
      {[](KexInit& s) { s.ciphersC2S = {"aes256-ctr"}; },
       "ssh: no common algorithm for client to server cipher; client offered: [aes128-ctr], "
       "server offered: [aes256-ctr]"},
      {[](KexInit& s) { s.ciphersS2C = {}; },
       "ssh: no common algorithm for server to client cipher; client offered: [aes128-ctr], "
       "server offered: []"},
      {[](KexInit& s) { s.macsC2S = {"hmac-sha2-512"}; },
       "ssh: no common algorithm for client to server MAC; client offered: [hmac-sha2-256], "
       "server offered: [hmac-sha2-512]"},
      {[](KexInit& s) { s.macsS2C = {"hmac-sha2-512"}; },
       "ssh: no common algorithm for server to client MAC; client offered: [hmac-sha2-256], "
       "server offered: [hmac-sha2-512]"},
      {[](KexInit& s) { s.compressionC2S = {"zlib@openssh.com"}; },
       "ssh: no common algorithm for client to server compression; client offered: [none], "
       "server offered: [zlib@openssh.com]"},
      {[](KexInit& s) { s.compressionS2C = {"zlib"}; },
       "ssh: no common algorithm for server to client compression; client offered: [none], "
       "server offered: [zlib]"},
  };
  // Confirms that the unmodified offers agree, so each failure below is due to the one field that
  // its row changes.
  ASSERT_TRUE(negotiate(base, base));
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's damage from leaking into the next.
    KexInit server = base;
    c.breakServer(server);
    auto n = negotiate(base, server);
    ASSERT_FALSE(n) << c.message;
    EXPECT_EQ(n.error().message(), c.message);
  }
}

TEST(NegotiateTest, CompressionOtherThanNoneIsRefused) {
  KexInit both = offer({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"},
                       {"zlib@openssh.com", "none"});
  // Both sides list zlib first, so it wins the selection and is then refused. Negotiation does not
  // fall back to the shared "none" entry.
  auto n = negotiate(both, both);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("unsupported"), std::string::npos);
}

TEST(NegotiateTest, SignallingNamesAreFlagsAndNeverChosen) {
  const Names c = {"ext-info-c", "kex-strict-c-v00@openssh.com", "ext-info-s",
                   "kex-strict-s-v00@openssh.com"};
  struct Case {
    Names client, server;
    bool clientStrict, serverStrict, extC, extS;
  } cases[] = {
      {{"ext-info-c", "kex-strict-c-v00@openssh.com"},
       {"ext-info-s", "kex-strict-s-v00@openssh.com"},
       true,
       true,
       true,
       true},
      {{"kex-strict-c-v00@openssh.com"}, {}, true, false, false, false},
      {{}, {"kex-strict-s-v00@openssh.com"}, false, true, false, false},
      // Each name only counts in its own side's list.
      {{"ext-info-s", "kex-strict-s-v00@openssh.com"},
       {"ext-info-c", "kex-strict-c-v00@openssh.com"},
       false,
       false,
       false,
       false},
  };
  for (const auto& tc : cases) {
    // The real algorithm is appended after the signalling names, so the row data needs to hold
    // only the signals and negotiation can still succeed.
    Names ck = tc.client, sk = tc.server;
    ck.push_back("curve25519-sha256");
    sk.push_back("curve25519-sha256");
    auto n = negotiate(offer(ck, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"}),
                       offer(sk, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"}));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->kex, "curve25519-sha256");
    EXPECT_EQ(n->clientStrictKex, tc.clientStrict);
    EXPECT_EQ(n->serverStrictKex, tc.serverStrict);
    // Strict mode needs both sides: in the second row only the client signals it, so
    // clientStrictKex is true while strictKex() is false.
    EXPECT_EQ(n->strictKex(), tc.clientStrict && tc.serverStrict);
    EXPECT_EQ(n->clientWantsExtInfo, tc.extC);
    EXPECT_EQ(n->serverSendsExtInfo, tc.extS);
  }
  // Listed first by both sides, the signalling names are still skipped.
  Names first = c;
  first.push_back("ecdh-sha2-nistp256");
  auto skipped = negotiate(offer(first, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"}),
                           offer(first, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"}));
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->kex, "ecdh-sha2-nistp256");
  // When the only shared names are signalling names there is no key exchange.
  auto none = negotiate(offer(c, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"}),
                        offer(c, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no common algorithm for key exchange"), std::string::npos);
}

TEST(NegotiateTest, AeadCipherImpliesNoMac) {
  for (const char* aead :
       {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
    EXPECT_TRUE(isAeadCipher(aead));
    // The MAC lists share nothing in either direction. Client to server picks the AEAD cipher, so
    // the mismatch there does no harm.
    KexInit client =
        offer({"curve25519-sha256"}, {"ssh-ed25519"}, {aead, "aes128-ctr"}, {"hmac-sha2-256"});
    KexInit server =
        offer({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-ctr", aead}, {"hmac-sha2-512"});
    // Only server to client falls back to CTR, which then needs a common MAC.
    server.ciphersS2C = {"aes128-ctr"};
    auto n = negotiate(client, server);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message().find("server to client MAC"), std::string::npos);
    // Only the server-to-client MAC is repaired. Client to server still has no common MAC, yet
    // negotiation now succeeds and reports an empty macC2S.
    server.macsS2C = {"hmac-sha2-256"};
    n = negotiate(client, server);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->cipherC2S, aead);
    EXPECT_EQ(n->macC2S, "");
    EXPECT_EQ(n->cipherS2C, "aes128-ctr");
    EXPECT_EQ(n->macS2C, "hmac-sha2-256");
  }
  EXPECT_FALSE(isAeadCipher("aes128-ctr"));
}

TEST(NegotiateTest, WrongGuessMeansTheGuessedPacketIsDropped) {
  // A guess is right only when both sides put the same key exchange and the same host key
  // algorithm first; agreeing on the final choice is not enough. A wrong guess matters only for a
  // side that set firstKexFollows.
  struct Case {
    Names clientKex, serverKex, clientHost, serverHost;
    bool clientFollows, serverFollows;
    bool ignoreClient, ignoreServer;
  } cases[] = {
      // Same preferred kex and host key: the guess is right.
      {{"curve25519-sha256", "ecdh-sha2-nistp256"},
       {"curve25519-sha256"},
       {"ssh-ed25519"},
       {"ssh-ed25519", "rsa-sha2-256"},
       true,
       false,
       false,
       false},
      // Different preferred kex, though the chosen one is the client's first.
      {{"curve25519-sha256", "ecdh-sha2-nistp256"},
       {"ecdh-sha2-nistp256", "curve25519-sha256"},
       {"ssh-ed25519"},
       {"ssh-ed25519"},
       true,
       false,
       true,
       false},
      // Different preferred host key.
      {{"curve25519-sha256"},
       {"curve25519-sha256"},
       {"ssh-ed25519", "rsa-sha2-256"},
       {"rsa-sha2-256", "ssh-ed25519"},
       false,
       true,
       false,
       true},
      // Wrong, but nobody guessed.
      {{"curve25519-sha256", "ecdh-sha2-nistp256"},
       {"ecdh-sha2-nistp256", "curve25519-sha256"},
       {"ssh-ed25519"},
       {"ssh-ed25519"},
       false,
       false,
       false,
       false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    KexInit client = offer(c.clientKex, c.clientHost, {"aes128-ctr"}, {"hmac-sha2-256"});
    KexInit server = offer(c.serverKex, c.serverHost, {"aes128-ctr"}, {"hmac-sha2-256"});
    client.firstKexFollows = c.clientFollows;
    server.firstKexFollows = c.serverFollows;
    auto n = negotiate(client, server);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->ignoreClientGuess, c.ignoreClient) << "case " << i;
    EXPECT_EQ(n->ignoreServerGuess, c.ignoreServer) << "case " << i;
    // The question is asked from the receiver's side: a server drops the client's wrongly guessed
    // packet, and a client drops the server's. Hence weAreClient=false pairs with ignoreClient.
    EXPECT_EQ(n->ignoreGuessedPacket(/*weAreClient=*/false), c.ignoreClient) << "case " << i;
    EXPECT_EQ(n->ignoreGuessedPacket(/*weAreClient=*/true), c.ignoreServer) << "case " << i;
  }
}

// Several signature algorithms can share one key type: both RSA SHA-2 names map to ssh-rsa, and
// the certificate form keeps its suffix. Names that already equal their key type come back
// unchanged.
TEST(NegotiateTest, HostKeyTypeOfSignatureAlgorithms) {
  EXPECT_EQ(hostKeyTypeOf("rsa-sha2-256"), "ssh-rsa");
  EXPECT_EQ(hostKeyTypeOf("rsa-sha2-512"), "ssh-rsa");
  EXPECT_EQ(hostKeyTypeOf("rsa-sha2-512-cert-v01@openssh.com"), "ssh-rsa-cert-v01@openssh.com");
  EXPECT_EQ(hostKeyTypeOf("ssh-ed25519"), "ssh-ed25519");
  EXPECT_EQ(hostKeyTypeOf("ecdsa-sha2-nistp384"), "ecdsa-sha2-nistp384");
}

}  // namespace
}  // namespace ssh
