/*
 * Runs the Blowfish cipher and its salted key schedule on one shared state, the P words and the
 * four S boxes. Both expansions XOR the key into P and then overwrite P and the boxes in order
 * with chained encryption output, so each encryption already depends on the words replaced before
 * it.
 */
#include "ssh/blowfish.h"

#include <openssl/crypto.h>

#include <cstring>

namespace ssh::bcrypt_detail {

namespace {

// Reads the next big-endian word from `data`, wrapping around at its end.
uint32_t cyclicWord(std::span<const uint8_t> data, size_t& pos) {
  // The data must not be empty, since the position is taken modulo its size; both expansions check
  // that first. With 64 bytes, the 18 words for P are the 16 words of the data and then its first
  // two again.
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    w = (w << 8) | data[pos];
    pos = (pos + 1) % data.size();
  }
  return w;
}

}  // namespace

Blowfish::Blowfish() {
  std::memcpy(p_, kBlowfishPi, sizeof p_);
  // The table holds the 18 P words first and the S boxes after them.
  std::memcpy(s_, kBlowfishPi + 18, sizeof s_);
}

Blowfish::~Blowfish() {
  // The state is derived from the password.
  OPENSSL_cleanse(p_, sizeof p_);
  OPENSSL_cleanse(s_, sizeof s_);
}

void Blowfish::encrypt(uint32_t& l, uint32_t& r) const {
  uint32_t a = l, b = r;
  // Each pass does two rounds, with a and b trading roles instead of values. That is why the
  // halves are stored crossed at the end.
  for (int i = 0; i < 16; i += 2) {
    a ^= p_[i];
    b ^= f(a);
    b ^= p_[i + 1];
    a ^= f(b);
  }
  a ^= p_[16];
  b ^= p_[17];
  l = b;
  r = a;
}

void Blowfish::encryptBlock(uint8_t block[8]) const {
  uint32_t l = (uint32_t(block[0]) << 24) | (uint32_t(block[1]) << 16) | (uint32_t(block[2]) << 8) |
               block[3];
  uint32_t r = (uint32_t(block[4]) << 24) | (uint32_t(block[5]) << 16) | (uint32_t(block[6]) << 8) |
               block[7];
  encrypt(l, r);
  for (int i = 0; i < 4; ++i) {
    block[i] = uint8_t(l >> (24 - 8 * i));
    block[4 + i] = uint8_t(r >> (24 - 8 * i));
  }
}

void Blowfish::expand0(std::span<const uint8_t> key) {
  size_t pos = 0;
  if (!key.empty()) {
    for (uint32_t& p : p_) p ^= cyclicWord(key, pos);
  }
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    encrypt(l, r);
    p_[i] = l;
    p_[i + 1] = r;
  }
  // l and r carry on from the P loop, so the boxes continue the same chain: 9 encryptions for P
  // and 512 for the boxes.
  for (auto& box : s_) {
    for (int k = 0; k < 256; k += 2) {
      encrypt(l, r);
      box[k] = l;
      box[k + 1] = r;
    }
  }
}

void Blowfish::expand(std::span<const uint8_t> salt, std::span<const uint8_t> key) {
  if (salt.empty()) return expand0(key);
  size_t pos = 0;
  if (!key.empty()) {
    for (uint32_t& p : p_) p ^= cyclicWord(key, pos);
  }
  // The salt position runs on from P into the boxes. With a 64-byte salt, P uses 18 words, so the
  // first box starts at salt word 2.
  size_t spos = 0;
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    l ^= cyclicWord(salt, spos);
    r ^= cyclicWord(salt, spos);
    encrypt(l, r);
    p_[i] = l;
    p_[i + 1] = r;
  }
  for (auto& box : s_) {
    for (int k = 0; k < 256; k += 2) {
      l ^= cyclicWord(salt, spos);
      r ^= cyclicWord(salt, spos);
      encrypt(l, r);
      box[k] = l;
      box[k + 1] = r;
    }
  }
}

}  // namespace ssh::bcrypt_detail
