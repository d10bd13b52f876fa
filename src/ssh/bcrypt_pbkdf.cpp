#include "ssh/bcrypt_pbkdf.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "ssh/blowfish.h"

namespace ssh {

namespace {

using bcrypt_detail::Blowfish;

constexpr size_t kHashLen = 32;  // one bcrypt_hash output
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";

// The bcrypt core used by bcrypt_pbkdf: an expensive key schedule keyed by the SHA-512 of the
// password and salted by the SHA-512 of the salt, then 64 encryptions of a fixed text. The
// output words are stored little-endian (an OpenBSD quirk every implementation keeps).
void bcryptHash(const uint8_t sha2pass[SHA512_DIGEST_LENGTH],
                const uint8_t sha2salt[SHA512_DIGEST_LENGTH], uint8_t out[kHashLen]) {
  std::span<const uint8_t> pass(sha2pass, SHA512_DIGEST_LENGTH);
  std::span<const uint8_t> salt(sha2salt, SHA512_DIGEST_LENGTH);
  Blowfish bf;
  bf.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand0(salt);
    bf.expand0(pass);
  }
  std::array<uint32_t, kHashLen / 4> words;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto* m = reinterpret_cast<const uint8_t*>(kMagic) + 4 * i;
    words[i] = (uint32_t(m[0]) << 24) | (uint32_t(m[1]) << 16) | (uint32_t(m[2]) << 8) | m[3];
  }
  for (int round = 0; round < 64; ++round) {
    for (size_t i = 0; i < words.size(); i += 2) bf.encrypt(words[i], words[i + 1]);
  }
  for (size_t i = 0; i < words.size(); ++i) {
    out[4 * i + 0] = uint8_t(words[i]);
    out[4 * i + 1] = uint8_t(words[i] >> 8);
    out[4 * i + 2] = uint8_t(words[i] >> 16);
    out[4 * i + 3] = uint8_t(words[i] >> 24);
  }
  OPENSSL_cleanse(words.data(), sizeof words);
}

}  // namespace

base::Result<Bytes> bcryptPbkdf(std::string_view password, std::span<const uint8_t> salt,
                                uint32_t rounds, size_t outLen) {
  static const base::Error errParams = base::Error::New("ssh: invalid bcrypt_pbkdf parameters");
  if (rounds == 0 || salt.empty() || outLen == 0 || outLen > 1024 || salt.size() > (1u << 20)) {
    return errParams;
  }
  // Output bytes are spread over the blocks: byte i of block b lands at i * stride + b, so
  // every block contributes to the whole key.
  const size_t stride = (outLen + kHashLen - 1) / kHashLen;
  const size_t perBlock = (outLen + stride - 1) / stride;

  uint8_t sha2pass[SHA512_DIGEST_LENGTH];
  uint8_t sha2salt[SHA512_DIGEST_LENGTH];
  uint8_t tmp[kHashLen];
  uint8_t acc[kHashLen];
  SHA512(reinterpret_cast<const uint8_t*>(password.data()), password.size(), sha2pass);

  Bytes key(outLen);
  Bytes countSalt(salt.begin(), salt.end());
  countSalt.resize(salt.size() + 4);
  for (uint32_t block = 1; block <= stride; ++block) {
    countSalt[salt.size() + 0] = uint8_t(block >> 24);
    countSalt[salt.size() + 1] = uint8_t(block >> 16);
    countSalt[salt.size() + 2] = uint8_t(block >> 8);
    countSalt[salt.size() + 3] = uint8_t(block);
    SHA512(countSalt.data(), countSalt.size(), sha2salt);
    bcryptHash(sha2pass, sha2salt, tmp);
    std::memcpy(acc, tmp, kHashLen);
    for (uint32_t r = 1; r < rounds; ++r) {
      SHA512(tmp, kHashLen, sha2salt);
      bcryptHash(sha2pass, sha2salt, tmp);
      for (size_t i = 0; i < kHashLen; ++i) acc[i] ^= tmp[i];
    }
    for (size_t i = 0; i < perBlock; ++i) {
      size_t dest = i * stride + (block - 1);
      if (dest >= outLen) break;
      key[dest] = acc[i];
    }
  }
  OPENSSL_cleanse(sha2pass, sizeof sha2pass);
  OPENSSL_cleanse(sha2salt, sizeof sha2salt);
  OPENSSL_cleanse(tmp, sizeof tmp);
  OPENSSL_cleanse(acc, sizeof acc);
  return key;
}

}  // namespace ssh
