// Blowfish with the "expensive key schedule" of bcrypt (Provos and Mazieres), which OpenSSL
// does not expose. Only bcrypt_pbkdf uses it; it is not a general-purpose cipher API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ssh::bcrypt_detail {

extern const uint32_t kBlowfishPi[18 + 4 * 256];

class Blowfish {
 public:
  // The initial state (the digits of pi), before any key is mixed in.
  Blowfish();
  ~Blowfish();
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  // The standard Blowfish key schedule is expand0(key) applied to the initial state.
  // XORs the key (cycled) into P, then re-keys P and S by chained encryption of zeros.
  void expand0(std::span<const uint8_t> key);
  // The same, but each chained block is XORed with the (cycled) salt before encryption.
  void expand(std::span<const uint8_t> salt, std::span<const uint8_t> key);

  void encrypt(uint32_t& l, uint32_t& r) const;
  // Encrypts one 8-byte block in place (big-endian halves, as the standard test vectors use).
  void encryptBlock(uint8_t block[8]) const;

 private:
  uint32_t f(uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
  }
  uint32_t p_[18];
  uint32_t s_[4][256];
};

}  // namespace ssh::bcrypt_detail
