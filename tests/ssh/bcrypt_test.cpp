// bcrypt_pbkdf against published vectors, and our Blowfish against OpenSSL's (whose
// standard key schedule is our expand0 on the initial state).
#define OPENSSL_SUPPRESS_DEPRECATED  // BF_* is deprecated, but it is the reference here
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <openssl/rand.h>

#include <string>

#include "ssh/bcrypt_pbkdf.h"
#include "ssh/blowfish.h"

namespace ssh {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::span<const uint8_t> bytes(std::string_view s) { return asBytes(s); }

// Vectors of OpenBSD's bcrypt_pbkdf as carried by several independent test suites
// (pyca/bcrypt, the RustCrypto bcrypt-pbkdf crate, the Ruby bcrypt_pbkdf gem). Key lengths
// from 12 to 64 bytes exercise the interleaving of the 32-byte blocks.
TEST(BcryptPbkdf, PublishedVectors) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view password;
    std::string_view salt;
    uint32_t rounds;
    std::string_view want;
  } cases[] = {
      {"password", "salt", 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
      {"password", "\0"sv, 4, "c12b566235eee04c212598970a579a67"},
      {"\0"sv, "salt", 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
      {"password\0"sv, "salt\0"sv, 4,
       "7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050"},
      {"pass\0wor"sv, "sa\0l"sv, 4, "c2bffd9db38f6569efef4372f4de83c0"},
      {"pass\0word"sv, "sa\0lt"sv, 4, "4ba4ac3925c0e8d7f0cdb6bb1684a56f"},
      {"password", "salt", 8,
       "e1367ec5151a33faac4cc1c144cd23fa15d5548493ecc99b9b5d9c0d3b27bec76227ea66088b849b20ab7aa4"
       "78010246e74bba51723fefa9f9474d6508845e8d"},
      {"password", "salt", 42, "833cf0dcf56db65608e8f0dc0ce882bd"},
      {"pass2", "salt2", 2, "d60e30a283ce79b03268e7fc"},
      {"\0\1foo"sv, "\1\2fooo3"sv, 5, "2ebd20b95e55e80a541a2ca1317e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(bytes(c.password)) + " / " + hex(bytes(c.salt)));
    auto key = bcryptPbkdf(c.password, bytes(c.salt), c.rounds, c.want.size() / 2);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(hex(*key), c.want);
  }
}

TEST(BcryptPbkdf, RefusesBadParameters) {
  struct Case {
    std::string_view salt;
    uint32_t rounds;
    size_t outLen;
  } cases[] = {{"salt", 0, 32}, {"", 4, 32}, {"salt", 4, 0}, {"salt", 4, 1025}};
  for (const auto& c : cases) {
    EXPECT_FALSE(bcryptPbkdf("pw", bytes(c.salt), c.rounds, c.outLen).ok())
        << c.rounds << " " << c.outLen;
  }
}

// Random keys of every length Blowfish allows and random blocks: our cipher must agree with
// OpenSSL's Blowfish, which checks the initial constants and the key schedule.
TEST(Blowfish, MatchesOpenSSL) {
  for (int keyLen = 1; keyLen <= 56; keyLen += 5) {
    uint8_t key[56], block[8], ref[8];
    ASSERT_EQ(RAND_bytes(key, keyLen), 1);
    ASSERT_EQ(RAND_bytes(block, sizeof block), 1);
    BF_KEY bk;
    BF_set_key(&bk, keyLen, key);
    BF_ecb_encrypt(block, ref, &bk, BF_ENCRYPT);

    bcrypt_detail::Blowfish ours;
    ours.expand0(std::span<const uint8_t>(key, static_cast<size_t>(keyLen)));
    ours.encryptBlock(block);
    EXPECT_EQ(hex(block), hex(ref)) << "key length " << keyLen;
  }
}

// A classic Blowfish vector (Eric Young's set): all-zero key and block.
TEST(Blowfish, ZeroKeyVector) {
  const uint8_t key[8] = {};
  uint8_t block[8] = {};
  bcrypt_detail::Blowfish bf;
  bf.expand0(key);
  bf.encryptBlock(block);
  EXPECT_EQ(hex(block), "4ef997456198dd78");
}

}  // namespace
}  // namespace ssh
