/*
 * Checks the SSH key exchange in memory, with no network or outside program: the shared secret K,
 * the exchange hash H, and the keys derived from them. Results are compared either with published
 * test vectors or with values rebuilt by small local helpers that use raw OpenSSL digests, so an
 * encoding mistake in the library is not simply repeated in the expectation. A method object takes
 * the peer's public value through sharedSecret() and returns K already in its wire encoding. For a
 * hybrid server that call must come before ourPublic(), which is empty until then. Bad peer values
 * are tried on method objects that have not been used before.
 */
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/kdf.h"
#include "ssh/kex_internal.h"
#include "ssh/kex_methods.h"
#include "ssh/messages.h"

namespace ssh {
namespace {

// Two digits make one byte, and an odd digit at the end is ignored. An empty string gives an empty
// vector, which the tests use as an empty peer value.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes toBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The mpint encoding of an unsigned big-endian number, written out independently of Writer.
Bytes mpintOf(Bytes magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude.erase(magnitude.begin());
  // An mpint is signed, so a leading byte of 0x80 or more needs a zero in front to stay positive:
  // 91 05 06 becomes 00 00 00 04 00 91 05 06. Zero is left with no bytes at all and encodes as a
  // length of 0.
  if (!magnitude.empty() && (magnitude[0] & 0x80)) magnitude.insert(magnitude.begin(), 0);
  uint32_t n = static_cast<uint32_t>(magnitude.size());
  Bytes out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), magnitude.begin(), magnitude.end());
  return out;
}

// The 32-byte X25519 output back from K's mpint encoding.
Bytes x25519Output(std::span<const uint8_t> mpint) {
  EXPECT_GE(mpint.size(), 4u);
  // The four length bytes are skipped, a sign byte is dropped, and zeros that the mpint form had
  // stripped are put back on the left. An output that begins with one zero byte arrives as 31
  // bytes or fewer and is filled up to 32.
  Bytes mag(mpint.begin() + 4, mpint.end());
  while (mag.size() > 32 && mag[0] == 0) mag.erase(mag.begin());
  while (mag.size() < 32) mag.insert(mag.begin(), 0);
  return mag;
}

// Fixing the private scalar makes the results repeatable. A failure is recorded here and returned
// as null, so callers in a loop assert on the pointer before using it.
std::unique_ptr<KexMethod> x25519With(std::span<const uint8_t> priv) {
  auto m = kexdetail::newCurve25519("curve25519-sha256", priv);
  EXPECT_TRUE(m) << m.error().message();
  return m ? std::move(*m) : nullptr;
}

// The key pair is new on each call, which suits tests whose outcome must not depend on the private
// value.
std::unique_ptr<KexMethod> make(std::string_view name) {
  auto m = makeKex(name);
  EXPECT_TRUE(m) << name << ": " << m.error().message();
  return m ? std::move(*m) : nullptr;
}

TEST(Curve25519Test, Rfc7748KnownAnswers) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The input u has its top bit set, which must be masked.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1, from both sides.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto m = x25519With(hex(c.scalar));
    ASSERT_TRUE(m);
    auto k = m->sharedSecret(hex(c.u));
    // The published outputs are raw bytes, while sharedSecret() returns an mpint, so the expected
    // value goes through mpintOf before the comparison.
    ASSERT_TRUE(k) << k.error().message();
    // K is the output read as a big-endian number (RFC 8731), not little-endian.
    EXPECT_EQ(toBytes(*k), mpintOf(hex(c.out))) << c.scalar;
  }
  // Section 6.1 public keys: X25519(a, 9) and X25519(b, 9).
  EXPECT_EQ(x25519With(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
                ->ourPublic(),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(x25519With(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))
                ->ourPublic(),
            hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

TEST(Curve25519Test, Rfc7748IteratedKnownAnswers) {
  Bytes k(32, 0), u(32, 0);
  // Both the scalar and the point start as the number 9 in little-endian form, hence the value in
  // the first byte.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    // The scalar changes with each round, so each round needs a method object built from the new
    // one.
    auto m = x25519With(k);
    ASSERT_TRUE(m);
    auto r = m->sharedSecret(u);
    ASSERT_TRUE(r) << "iteration " << i << ": " << r.error().message();
    // The old scalar becomes the next point, so it must be saved before k is overwritten with the
    // new output.
    u = k;
    // The next round needs the plain 32 bytes as its scalar, not the length-prefixed and possibly
    // shortened mpint.
    k = x25519Output(*r);
    if (i == 1) {
      EXPECT_EQ(k, hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// A random private key is enough here: X25519 clamps its scalar to a multiple of 8, so these
// low-order points lead to an all-zero secret whatever the key is. The last three entries fail on
// their length instead.
TEST(Curve25519Test, LowOrderAndMalformedPeerKeysAreRefused) {
  const char* bad[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",    // 0
      "0100000000000000000000000000000000000000000000000000000000000000",    // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",    // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",    // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",    // p = 0
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",    // p + 1 = 1
      "09000000000000000000000000000000000000000000000000000000000000",      // 31 bytes
      "090000000000000000000000000000000000000000000000000000000000000000",  // 33 bytes
      "",
  };
  for (const char* h : bad) {
    auto m = make("curve25519-sha256");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->sharedSecret(hex(h))) << h;
  }
}

// One row holds what the tests expect of a method. A non-zero serverPublic also marks the hybrids,
// and rows that leave it out get 0.
struct MethodInfo {
  const char* name;
  HashAlg hash;
  PublicEncoding encoding;
  size_t maxPublic;     // the client's public value (a DH value may be a few bytes shorter)
  size_t serverPublic;  // for the hybrids: ciphertext and X25519 key; 0 for DH
};
// The order matters, because the registry test compares it with the library's order of preference.
// The sizes follow from the encodings: a P-256 point is 1 + 2 * 32 = 65 bytes, a P-521 point is 1
// + 2 * 66 = 133, and a 4096-bit group value is at most 512.
const MethodInfo kMethodInfo[] = {
    {"mlkem768x25519-sha256", HashAlg::Sha256, PublicEncoding::String, 1184 + 32, 1088 + 32},
    {"sntrup761x25519-sha512", HashAlg::Sha512, PublicEncoding::String, 1158 + 32, 1039 + 32},
    {"sntrup761x25519-sha512@openssh.com", HashAlg::Sha512, PublicEncoding::String, 1158 + 32,
     1039 + 32},
    {"curve25519-sha256", HashAlg::Sha256, PublicEncoding::String, 32},
    {"curve25519-sha256@libssh.org", HashAlg::Sha256, PublicEncoding::String, 32},
    {"ecdh-sha2-nistp256", HashAlg::Sha256, PublicEncoding::String, 65},
    {"ecdh-sha2-nistp384", HashAlg::Sha384, PublicEncoding::String, 97},
    {"ecdh-sha2-nistp521", HashAlg::Sha512, PublicEncoding::String, 133},
    {"diffie-hellman-group16-sha512", HashAlg::Sha512, PublicEncoding::Mpint, 512},
    {"diffie-hellman-group14-sha256", HashAlg::Sha256, PublicEncoding::Mpint, 256},
};

TEST(KexMethodTest, RegistryOrderAndLookup) {
  std::vector<std::string> want;
  for (const auto& m : kMethodInfo) want.emplace_back(m.name);
  // The whole list is compared, so a method that is added, removed or moved in the library must be
  // changed in the table too.
  EXPECT_EQ(supportedKexAlgorithms(), want);
  for (const auto& name : want) EXPECT_TRUE(isKexSupported(name));
  // These are names that must not resolve, among them "ext-info-c", which can stand in a client's
  // list as a marker without being a method, and the empty name.
  for (const char* name : {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
                           "mlkem768nistp256-sha256", "ext-info-c", ""}) {
    EXPECT_FALSE(isKexSupported(name)) << name;
    EXPECT_FALSE(makeKex(name)) << name;
  }
  EXPECT_EQ(hashLength(HashAlg::Sha256), 32u);
  EXPECT_EQ(hashLength(HashAlg::Sha384), 48u);
  EXPECT_EQ(hashLength(HashAlg::Sha512), 64u);
}

// Both roles of every method agree on K and H, carried through the INIT/REPLY messages. The
// server computes K before it has its reply, as the transport does (a hybrid server's public
// value is its encapsulation to the client's key).
TEST(KexMethodTest, ClientAndServerAgreeForEveryMethod) {
  for (const auto& info : kMethodInfo) {
    SCOPED_TRACE(info.name);
    auto client = makeKex(info.name, KexRole::Client);
    auto server = makeKex(info.name, KexRole::Server);
    ASSERT_TRUE(client && server);
    EXPECT_EQ((*client)->name(), info.name);
    EXPECT_EQ((*client)->hash(), info.hash);
    EXPECT_EQ((*client)->publicEncoding(), info.encoding);
    const Bytes& qc = (*client)->ourPublic();
    EXPECT_LE(qc.size(), info.maxPublic);
    // A DH value loses its leading zero bytes, so its size varies a little. Falling more than 8
    // bytes short would need over 64 leading zero bits, which is too unlikely to make the test
    // unstable.
    EXPECT_GE(qc.size(), info.maxPublic - 8);
    const bool hybrid = info.serverPublic != 0;
    if (hybrid) {
      // A hybrid server has nothing to publish before it has seen the client's key, so an empty
      // value is the correct state here.
      EXPECT_TRUE((*server)->ourPublic().empty());
    }

    Bytes init = marshalKexDhInit(info.encoding, qc);
    ASSERT_EQ(init[0], kMsgKexDhInit);
    auto e = parseKexDhInit(info.encoding, init);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, qc);
    auto kServer = (*server)->sharedSecret(*e);
    ASSERT_TRUE(kServer) << kServer.error().message();
    // This is read only after sharedSecret(), since that call is what fills in a hybrid server's
    // value.
    const Bytes& qs = (*server)->ourPublic();
    if (hybrid) {
      EXPECT_EQ(qs.size(), info.serverPublic);
    }
    EXPECT_NE(qc, qs);

    // The host key and the signature are arbitrary bytes: the messages and the hash carry them as
    // opaque strings, and no signature is checked here.
    const Bytes hostKey = {0, 0, 0, 3, 'k', 'e', 'y'};
    KexDhReply reply{hostKey, qs, {1, 2, 3}};
    Bytes replyWire = marshalKexDhReply(info.encoding, reply);
    auto got = parseKexDhReply(info.encoding, replyWire);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->hostKey, hostKey);
    EXPECT_EQ(got->serverPublic, qs);
    EXPECT_EQ(got->signature, reply.signature);

    auto kClient = (*client)->sharedSecret(got->serverPublic);
    ASSERT_TRUE(kClient) << kClient.error().message();
    EXPECT_EQ(toBytes(*kServer), toBytes(*kClient));
    const SecretBytes& k = *kClient;
    ASSERT_GT(k.size(), 4u);
    // K carries its own four-byte big-endian length, which must match the number of bytes after
    // it.
    const size_t len = size_t(k[0]) << 24 | size_t(k[1]) << 16 | size_t(k[2]) << 8 | k[3];
    EXPECT_EQ(len, k.size() - 4);
    if (hybrid) {
      // A string holding the whole digest: no mpint sign byte, no stripped leading zeros.
      EXPECT_EQ(len, hashLength(info.hash));
    } else {
      // A well-formed, minimal, positive mpint.
      EXPECT_EQ(toBytes(k), mpintOf(Bytes(k.data() + 4, k.data() + k.size())));
    }

    const Bytes ic = {20, 1}, is = {20, 2};
    // Each side hashes its own view: the client uses the server value taken from the parsed reply,
    // the server the client value taken from the parsed INIT. A value damaged in the messages
    // would make the two hashes differ.
    Bytes hClient = exchangeHash(**client, "SSH-2.0-c", "SSH-2.0-s", ic, is, hostKey, qc,
                                 got->serverPublic, *kClient);
    Bytes hServer =
        exchangeHash(**server, "SSH-2.0-c", "SSH-2.0-s", ic, is, hostKey, *e, qs, *kServer);
    EXPECT_EQ(hClient, hServer);
    EXPECT_EQ(hClient.size(), hashLength(info.hash));
  }
}

// Bad peer values for the hybrids: every one is refused with an error that names the method,
// in the role that receives it.
TEST(KexMethodTest, HybridsRefuseBadPeerValues) {
  struct Hybrid {
    const char* name;
    size_t clientKem, serverKem;
  } hybrids[] = {
      {"mlkem768x25519-sha256", 1184, 1088},
      {"sntrup761x25519-sha512", 1158, 1039},
      {"sntrup761x25519-sha512@openssh.com", 1158, 1039},
  };
  for (const auto& h : hybrids) {
    SCOPED_TRACE(h.name);
    auto client = makeKex(h.name, KexRole::Client);
    ASSERT_TRUE(client);
    const Bytes good = (*client)->ourPublic();
    // The KEM part comes first and the X25519 key takes the last 32 bytes, a layout that the
    // damaged values below rely on.
    ASSERT_EQ(good.size(), h.clientKem + 32);
    Bytes zeroX = good;
    std::fill(zeroX.end() - 32, zeroX.end(), 0);  // X25519 point 0: all-zero result
    struct Case {
      const char* what;
      Bytes value;
      // The expected fragment tells the two kinds of refusal apart: "expected" for a wrong length
      // and "low-order" for an X25519 part that gives no usable secret.
      const char* error;
    } cases[] = {
        {"empty", {}, "expected"},
        {"one byte short", Bytes(good.begin(), good.end() - 1), "expected"},
        {"one byte long",
         [&] {
           Bytes b = good;
           b.push_back(0);
           return b;
         }(),
         "expected"},
        {"KEM key alone", Bytes(good.begin(), good.begin() + h.clientKem), "expected"},
        {"all-zero X25519", zeroX, "low-order"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto server = makeKex(h.name, KexRole::Server);
      ASSERT_TRUE(server);
      auto k = (*server)->sharedSecret(c.value);
      ASSERT_FALSE(k);
      EXPECT_NE(k.error().message().find(h.name), std::string::npos) << k.error().message();
      EXPECT_NE(k.error().message().find(c.error), std::string::npos) << k.error().message();
      // After a refusal the server must still have no public value, so a failed exchange cannot
      // leave half a reply behind.
      EXPECT_TRUE((*server)->ourPublic().empty());
    }
    // The same checks on the client's side of the server's reply.
    auto server = makeKex(h.name, KexRole::Server);
    ASSERT_TRUE(server);
    // An undamaged key must be accepted, and this call also produces the reply that is damaged
    // next.
    ASSERT_TRUE((*server)->sharedSecret(good));
    const Bytes reply = (*server)->ourPublic();
    Bytes replyZeroX = reply;
    std::fill(replyZeroX.end() - 32, replyZeroX.end(), 0);
    // The three values are one byte short, empty, and of the right length with a zero X25519 key.
    for (const Bytes& bad : {Bytes(reply.begin(), reply.end() - 1), Bytes{}, replyZeroX}) {
      // Each client here is new and not the one the reply was made for; that is enough, because
      // the length and the zero point are what must be refused.
      auto c2 = makeKex(h.name, KexRole::Client);
      ASSERT_TRUE(c2);
      auto k = (*c2)->sharedSecret(bad);
      ASSERT_FALSE(k);
      EXPECT_NE(k.error().message().find(h.name), std::string::npos) << k.error().message();
    }
  }
  // ML-KEM: an encapsulation key with a coefficient equal to q fails the modulus check.
  auto client = makeKex("mlkem768x25519-sha256", KexRole::Client);
  ASSERT_TRUE(client);
  Bytes bad = (*client)->ourPublic();
  bad[0] = 0x01;
  // Coefficients are packed as 12 bits each: byte 0 holds the low eight bits and the low half of
  // byte 1 the upper four. Bytes 0x01 and 0x0d therefore give 0xd01, or 3329, and the mask keeps
  // the half that belongs to the next coefficient.
  bad[1] = static_cast<uint8_t>((bad[1] & 0xf0) | 0x0d);  // first coefficient 0xd01 = q
  auto server = makeKex("mlkem768x25519-sha256", KexRole::Server);
  ASSERT_TRUE(server);
  auto k = (*server)->sharedSecret(bad);
  ASSERT_FALSE(k);
  // The key has the right length, so the message must name the modulus check and not a size error.
  EXPECT_NE(k.error().message().find("modulus check"), std::string::npos) << k.error().message();
}

TEST(KexMethodTest, KexMessagesRefuseMalformedInput) {
  Bytes init = marshalKexDhInit(PublicEncoding::String, Bytes(32, 7));
  // Each variant changes a valid message in one way only: one byte too many, another message type,
  // or one byte too few.
  Bytes trailing = init;
  trailing.push_back(0);
  EXPECT_FALSE(parseKexDhInit(PublicEncoding::String, trailing));
  Bytes wrongType = init;
  wrongType[0] = kMsgKexDhReply;
  EXPECT_FALSE(parseKexDhInit(PublicEncoding::String, wrongType));
  EXPECT_FALSE(parseKexDhInit(PublicEncoding::String, Bytes(init.begin(), init.end() - 1)));
  // A negative mpint.
  EXPECT_FALSE(parseKexDhInit(PublicEncoding::Mpint, Bytes{kMsgKexDhInit, 0, 0, 0, 1, 0x80}));

  // The value 85 02 has its top bit set, so as an mpint it takes 4 + 3 bytes. With the type byte
  // and two one-byte strings of 5 bytes each, the message is 1 + 5 + 7 + 5 = 18 bytes long.
  Bytes reply = marshalKexDhReply(PublicEncoding::Mpint, {Bytes{1}, Bytes{0x85, 2}, Bytes{3}});
  EXPECT_TRUE(parseKexDhReply(PublicEncoding::Mpint, reply));
  // Cutting the message at each length from 0 to one byte short of the whole reaches every field
  // boundary, so a parser that accepts a missing field is caught.
  for (size_t n = 0; n < reply.size(); ++n) {
    EXPECT_FALSE(parseKexDhReply(PublicEncoding::Mpint,
                                 Bytes(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(n))));
  }
  reply.push_back(9);
  EXPECT_FALSE(parseKexDhReply(PublicEncoding::Mpint, reply));
}

// The result is big-endian without leading zeros, and the number zero gives an empty vector.
Bytes bnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// The accepted values run from 2 to p - 2, because 0, 1 and p - 1 force the secret into a tiny set
// and larger values are not reduced residues. The cases sit on both edges of that range.
TEST(ModpDhTest, PeerValueRangeIsChecked) {
  struct Group {
    const char* name;
    BIGNUM* (*prime)(BIGNUM*);
  } groups[] = {{"diffie-hellman-group14-sha256", BN_get_rfc3526_prime_2048},
                {"diffie-hellman-group16-sha512", BN_get_rfc3526_prime_4096}};
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    BIGNUM* p = g.prime(nullptr);
    ASSERT_TRUE(p);
    auto plus = [&](long d) {
      BIGNUM* v = BN_dup(p);
      // OpenSSL's word functions take unsigned amounts, so a negative offset is turned into a
      // subtraction.
      d < 0 ? BN_sub_word(v, static_cast<BN_ULONG>(-d)) : BN_add_word(v, static_cast<BN_ULONG>(d));
      Bytes b = bnBytes(v);
      BN_free(v);
      return b;
    };
    // A one followed by zeros, one byte longer than p, is larger than p whatever the prime's
    // digits are.
    Bytes tooLong(static_cast<size_t>(BN_num_bytes(p)) + 1, 0);
    tooLong[0] = 1;
    struct Case {
      Bytes f;
      bool ok;
    } cases[] = {
        {{}, false},      {{0}, false},     {{1}, false},     {{0, 0, 1}, false}, {plus(-1), false},
        {plus(0), false}, {plus(1), false}, {tooLong, false}, {{2}, true},        {plus(-2), true},
    };
    // The case number is printed because the byte values are too long to read; cases 0 to 7 must
    // fail and cases 8 and 9 must pass.
    for (size_t i = 0; i < std::size(cases); ++i) {
      auto m = make(g.name);
      ASSERT_TRUE(m);
      auto k = m->sharedSecret(cases[i].f);
      EXPECT_EQ(k.ok(), cases[i].ok) << "case " << i;
      if (!k) {
        EXPECT_NE(k.error().message().find("out of range"), std::string::npos) << "case " << i;
      }
    }
    // Our own public value lies strictly inside the range as well.
    auto m = make(g.name);
    BIGNUM* e = BN_bin2bn(m->ourPublic().data(), static_cast<int>(m->ourPublic().size()), nullptr);
    // More than one bit means that the value is at least 2, which rules out 0 and 1 on the lower
    // side.
    EXPECT_GT(BN_num_bits(e), 1);
    EXPECT_LT(BN_cmp(e, p), 0);
    BN_free(e);
    BN_free(p);
  }
}

TEST(EcdhTest, InvalidPointsAreRefused) {
  for (const char* name : {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"}) {
    SCOPED_TRACE(name);
    auto peer = make(name);
    ASSERT_TRUE(peer);
    const Bytes good = peer->ourPublic();
    // An uncompressed point is 0x04 followed by X and Y of equal size, so 65 bytes give a field
    // size of 32.
    const size_t field = (good.size() - 1) / 2;
    Bytes compressed(good.begin(), good.begin() + 1 + static_cast<ptrdiff_t>(field));
    // The compressed form keeps X and stores only whether Y is odd, as prefix 02 or 03. It
    // describes the same valid point, so the refusal is about the format.
    compressed[0] = 0x02 | (good.back() & 1);
    Bytes offCurve = good;
    // Changing the lowest bit of Y while keeping X gives a pair that no longer satisfies the curve
    // equation, though its length and prefix are right.
    offCurve.back() ^= 1;
    Bytes hybrid = good;
    // Prefix 06 or 07 is the mixed form, with a full Y and its parity as well. OpenSSL can read
    // it, so it has to be turned away explicitly.
    hybrid[0] = 0x06 | (good.back() & 1);
    Bytes zeros(good.size(), 0);
    zeros[0] = 0x04;
    Bytes xIsP(good.size(), 0xff);  // coordinates at or beyond the field prime
    xIsP[0] = 0x04;
    // This is a valid point of another curve, so it is wrong only for the method that receives it.
    Bytes other = make(std::string(name) == "ecdh-sha2-nistp256" ? "ecdh-sha2-nistp384"
                                                                 : "ecdh-sha2-nistp256")
                      ->ourPublic();
    const Bytes bad[] = {{},       {0},    compressed,
                         offCurve, hybrid, zeros,
                         xIsP,     other,  Bytes(good.begin(), good.end() - 1)};
    for (size_t i = 0; i < std::size(bad); ++i) {
      auto m = make(name);
      ASSERT_TRUE(m);
      EXPECT_FALSE(m->sharedSecret(bad[i])) << "case " << i;
    }
    // The untouched point must be accepted, which shows that the refusals above come from the
    // damage and not from the setup.
    auto m = make(name);
    EXPECT_TRUE(m->sharedSecret(good));
  }
}

// H is computed here by hand from the RFC 4253 layout with raw digest calls.
Bytes digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
  return out;
}

// This writes the SSH string form, a four-byte big-endian length and then the bytes, without using
// the library's Writer.
void putString(Bytes& b, const Bytes& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  b.insert(b.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  b.insert(b.end(), s.begin(), s.end());
}

TEST(ExchangeHashTest, MatchesHandBuiltLayout) {
  const Bytes vc = {'S', 'S', 'H', '-', '2', '.', '0', '-', 'c'};
  const Bytes vs = {'S', 'S', 'H', '-', '2', '.', '0', '-', 's', 's'};
  const Bytes ic = {20, 0xaa, 0xbb}, is = {20, 0xcc}, ks = {0, 0, 0, 1, 'x'};
  const Bytes qc = {0x00, 0x80, 1};  // leading zero byte, then the top bit set
  const Bytes qs = {0x7f, 2, 3, 4};
  // K is already encoded here, so it is appended as it stands further down; wrapping it again
  // would put a second length into the hash.
  const Bytes k = mpintOf({0x91, 5, 6});
  for (auto enc : {PublicEncoding::String, PublicEncoding::Mpint}) {
    for (auto [alg, md] :
         {std::pair{HashAlg::Sha256, EVP_sha256()}, std::pair{HashAlg::Sha384, EVP_sha384()},
          std::pair{HashAlg::Sha512, EVP_sha512()}}) {
      Bytes in;
      // The order is part of the hash: both version strings, both KEXINIT payloads with the
      // client's first each time, and then the host key.
      for (const Bytes* s : {&vc, &vs, &ic, &is, &ks}) putString(in, *s);
      if (enc == PublicEncoding::String) {
        putString(in, qc);
        putString(in, qs);
      } else {
        Bytes e = mpintOf(qc), f = mpintOf(qs);
        // The leading zero of qc is stripped and then put back, because the next byte is 0x80 and
        // would otherwise make the number negative.
        EXPECT_EQ(e, (Bytes{0, 0, 0, 3, 0, 0x80, 1}));
        in.insert(in.end(), e.begin(), e.end());
        in.insert(in.end(), f.begin(), f.end());
      }
      in.insert(in.end(), k.begin(), k.end());
      EXPECT_EQ(exchangeHash(alg, enc, "SSH-2.0-c", "SSH-2.0-ss", ic, is, ks, qc, qs, k),
                digest(md, in));
    }
  }
}

TEST(KdfTest, DeriveKeyMatchesIndependentComputation) {
  const Bytes k = mpintOf(hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
  const Bytes h = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The session id differs from H in both content and length, so an implementation that mixed up
  // the two would not match.
  const Bytes sid = hex("f0e0d0c0b0a090807060504030201000");
  for (auto [alg, md] :
       {std::pair{HashAlg::Sha256, EVP_sha256()}, std::pair{HashAlg::Sha512, EVP_sha512()}}) {
    const size_t dlen = static_cast<size_t>(EVP_MD_get_size(md));
    // The lengths cover no output, part of a block, exactly one block, one byte more, and several
    // blocks. For SHA-256 the last is 3 * 32 + 5 = 101 bytes, which takes four blocks.
    for (size_t length : {size_t(0), size_t(12), dlen, dlen + 1, 3 * dlen + 5}) {
      for (char letter : {'A', 'D', 'F'}) {
        // K1 = HASH(K || H || letter || session_id); Kn = HASH(K || H || K1 || ... || Kn-1).
        Bytes first = k;
        first.insert(first.end(), h.begin(), h.end());
        first.push_back(static_cast<uint8_t>(letter));
        first.insert(first.end(), sid.begin(), sid.end());
        Bytes want = digest(md, first);
        while (want.size() < length) {
          Bytes next = k;
          next.insert(next.end(), h.begin(), h.end());
          // All the output so far goes into the next block, not just the latest block, so an error
          // would show only from the third block on.
          next.insert(next.end(), want.begin(), want.end());
          Bytes block = digest(md, next);
          want.insert(want.end(), block.begin(), block.end());
        }
        // Whole blocks are produced first and then cut; for length 0 the first block is computed
        // and dropped entirely.
        want.resize(length);
        SecretBytes got = deriveKey(alg, k, h, letter, sid, length);
        EXPECT_EQ(toBytes(got), want) << "letter " << letter << " length " << length;
      }
    }
  }
}

TEST(KdfTest, SessionKeysUseTheRightLetters) {
  const Bytes k = mpintOf(hex("0102030405"));
  const Bytes h = hex("a1a2a3a4a5a6a7a8");
  const Bytes sid = hex("b1b2b3b4");
  // The sizes are IV, cipher key and MAC key, in that order. They differ between the directions,
  // so swapped directions would show in the lengths too.
  KeySizes c2s{12, 32, 64}, s2c{16, 64, 0};
  SessionKeys keys = deriveSessionKeys(HashAlg::Sha512, k, h, sid, c2s, s2c);
  // The expected values come from deriveKey itself, which the test above checks separately; what
  // is tested here is which letter goes to which key and direction.
  auto d = [&](char x, size_t n) { return toBytes(deriveKey(HashAlg::Sha512, k, h, x, sid, n)); };
  EXPECT_EQ(toBytes(keys.clientToServer.iv), d('A', 12));
  EXPECT_EQ(toBytes(keys.serverToClient.iv), d('B', 16));
  EXPECT_EQ(toBytes(keys.clientToServer.key), d('C', 32));
  EXPECT_EQ(toBytes(keys.serverToClient.key), d('D', 64));
  EXPECT_EQ(toBytes(keys.clientToServer.macKey), d('E', 64));
  // A MAC key size of 0, as with a cipher that authenticates by itself, must give an empty key and
  // not a default length.
  EXPECT_TRUE(keys.serverToClient.macKey.empty());
  // Different letters must give different bytes, otherwise the comparisons above could not tell
  // one assignment from another.
  EXPECT_NE(d('A', 12), d('B', 12));
}

TEST(SecretBytesTest, MpintSecretMatchesWriterEncoding) {
  // The inputs cover zero in two spellings, leading zeros to strip, and a top bit that needs a
  // sign byte. For example, 00 80 00 00 loses its zero and gets it back, for a length of 4, while
  // 00 00 ff ends up as 00 ff.
  for (const char* h : {"", "00", "0000ff", "7f01", "80", "00800000", "0102"}) {
    Bytes mag = hex(h);
    Writer w;
    w.mpint(mag);
    EXPECT_EQ(toBytes(kexdetail::mpintSecret(mag)), w.bytes()) << h;
  }
  SecretBytes s(8);
  s[7] = 9;
  // Cutting the buffer must change the reported size, and the move below must carry that shorter
  // size along.
  s.truncate(3);
  EXPECT_EQ(s.size(), 3u);
  SecretBytes moved = std::move(s);
  EXPECT_EQ(moved.size(), 3u);
  moved.wipe();
  // After wipe the object reports itself empty, so code that holds it cannot go on to use a zeroed
  // buffer as if it were a key.
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace ssh
