// chacha20-poly1305@openssh.com, as OpenSSH's PROTOCOL.chacha20poly1305 defines it.
//
// The 64-byte key is K_2 (bytes 0..31, payload key) then K_1 (bytes 32..63, length key). Both
// use the original ChaCha20 with a 64-bit block counter and a 64-bit nonce, the nonce being
// the sequence number in big-endian order. K_1 encrypts the 4-byte length from counter 0.
// Block 0 of K_2's keystream gives the Poly1305 key (its first 32 bytes); the rest of the
// packet is encrypted from block 1. The tag covers the encrypted length and the encrypted rest.
//
// OpenSSL's EVP_chacha20 takes a 16-byte IV that is the cipher's state words 12..15 in
// little-endian order. Read as the original cipher's layout, that is an 8-byte little-endian
// block counter followed by the 8-byte nonce, so IV = counter(LE64) || seq(BE64).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "ssh/cipher.h"

namespace ssh {
namespace {

constexpr size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The keyed state of one direction: two ChaCha20 contexts and a Poly1305 context.
class ChachaPoly {
 public:
  base::Error init(std::span<const uint8_t> key) {
    main_.reset(EVP_CIPHER_CTX_new());
    header_.reset(EVP_CIPHER_CTX_new());
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (mac) poly_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!main_ || !header_ || !poly_) return detail::cryptoError("chacha20-poly1305 setup");
    uint8_t iv[16] = {};
    if (EVP_EncryptInit_ex(main_.get(), EVP_chacha20(), nullptr, key.data(), iv) != 1 ||
        EVP_EncryptInit_ex(header_.get(), EVP_chacha20(), nullptr, key.data() + 32, iv) != 1) {
      return detail::cryptoError("chacha20-poly1305 setup");
    }
    return {};
  }

  // XORs the 4-byte length field with K_1's keystream for this sequence number.
  bool cryptLength(uint32_t seq, const uint8_t* in, uint8_t* out) {
    setNonce(seq);
    int n = 0;
    return EVP_EncryptInit_ex(header_.get(), nullptr, nullptr, nullptr, iv_) == 1 &&
           EVP_EncryptUpdate(header_.get(), out, &n, in, 4) == 1;
  }

  // Positions K_2's keystream at block 0 for this sequence number and consumes that block
  // as the Poly1305 key, leaving the keystream at block 1 for crypt().
  bool begin(uint32_t seq) {
    static const uint8_t zeros[64] = {};
    uint8_t block0[64];
    setNonce(seq);
    int n = 0;
    bool ok = EVP_EncryptInit_ex(main_.get(), nullptr, nullptr, nullptr, iv_) == 1 &&
              EVP_EncryptUpdate(main_.get(), block0, &n, zeros, sizeof zeros) == 1 &&
              EVP_MAC_init(poly_.get(), block0, 32, nullptr) == 1;
    OPENSSL_cleanse(block0, sizeof block0);
    return ok;
  }

  // The Poly1305 tag of `authenticated` under the key begin() set.
  bool tag(std::span<const uint8_t> authenticated, uint8_t out[kTagSize]) {
    size_t outLen = 0;
    return EVP_MAC_update(poly_.get(), authenticated.data(), authenticated.size()) == 1 &&
           EVP_MAC_final(poly_.get(), out, &outLen, kTagSize) == 1 && outLen == kTagSize;
  }

  // Continues K_2's keystream over `data` in place.
  bool crypt(std::span<uint8_t> data) {
    int n = 0;
    return EVP_EncryptUpdate(main_.get(), data.data(), &n, data.data(),
                             static_cast<int>(data.size())) == 1;
  }

 private:
  // Block counter 0 (little-endian, bytes 0..7) and the nonce (bytes 8..15).
  void setNonce(uint32_t seq) {
    std::memset(iv_, 0, sizeof iv_);
    iv_[12] = uint8_t(seq >> 24);
    iv_[13] = uint8_t(seq >> 16);
    iv_[14] = uint8_t(seq >> 8);
    iv_[15] = uint8_t(seq);
  }

  CipherCtx main_;    // K_2: Poly1305 key and payload
  CipherCtx header_;  // K_1: length field
  MacCtx poly_;
  uint8_t iv_[16] = {};
};

class ChachaSealer final : public PacketSealer {
 public:
  ChachaSealer() : PacketSealer(8, kTagSize, true) {}
  base::Error init(std::span<const uint8_t> key) { return state_.init(key); }

 protected:
  base::Error protect(uint32_t seq, std::span<uint8_t> packet, std::span<uint8_t> mac) override {
    if (!state_.cryptLength(seq, packet.data(), packet.data())) {
      return detail::cryptoError("chacha20 length encryption");
    }
    // The tag covers the ciphertext, so the body is encrypted first.
    if (!state_.begin(seq) || !state_.crypt(packet.subspan(4)) || !state_.tag(packet, mac.data())) {
      return detail::cryptoError("chacha20-poly1305 encryption");
    }
    return {};
  }

 private:
  ChachaPoly state_;
};

class ChachaOpener final : public PacketOpener {
 public:
  ChachaOpener() : PacketOpener(8, kTagSize, true) {}
  base::Error init(std::span<const uint8_t> key) { return state_.init(key); }

 protected:
  base::Result<uint32_t> readLength(uint32_t seq, std::span<const uint8_t> first) override {
    uint8_t plain[4];
    if (!state_.cryptLength(seq, first.data(), plain)) {
      return detail::cryptoError("chacha20 length decryption");
    }
    return uint32_t(plain[0]) << 24 | uint32_t(plain[1]) << 16 | uint32_t(plain[2]) << 8 |
           uint32_t(plain[3]);
  }

  base::Error unprotect(uint32_t seq, std::span<uint8_t> packet,
                        std::span<const uint8_t> mac) override {
    uint8_t expected[kTagSize];
    if (!state_.begin(seq) || !state_.tag(packet, expected)) return detail::cryptoError("poly1305");
    bool match = CRYPTO_memcmp(expected, mac.data(), kTagSize) == 0;
    if (!match) return ErrMacMismatch;
    if (!state_.crypt(packet.subspan(4)) ||
        !state_.cryptLength(seq, packet.data(), packet.data())) {
      return detail::cryptoError("chacha20 decryption");
    }
    return {};
  }

 private:
  ChachaPoly state_;
};

}  // namespace

base::Result<std::unique_ptr<PacketSealer>> detail::makeChachaSealer(std::span<const uint8_t> key) {
  auto s = std::make_unique<ChachaSealer>();
  if (auto err = s->init(key); err) return err;
  return std::unique_ptr<PacketSealer>(std::move(s));
}

base::Result<std::unique_ptr<PacketOpener>> detail::makeChachaOpener(std::span<const uint8_t> key) {
  auto o = std::make_unique<ChachaOpener>();
  if (auto err = o->init(key); err) return err;
  return std::unique_ptr<PacketOpener>(std::move(o));
}

}  // namespace ssh
