// aes128-gcm@openssh.com and aes256-gcm@openssh.com (RFC 5647 as OpenSSH implements it).
//
// The 4-byte packet length travels in clear as additional authenticated data; the rest of the
// packet is encrypted and followed by a 16-byte tag. The 12-byte IV is a 4-byte fixed field and
// an 8-byte big-endian invocation counter that grows by one after every packet (wrapping),
// independent of the sequence number.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "ssh/cipher.h"

namespace ssh {
namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kIvSize = 12;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

class Gcm {
 public:
  ~Gcm() { OPENSSL_cleanse(iv_, sizeof iv_); }

  base::Error init(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    if (!ctx_ ||
        EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, kIvSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr, -1) != 1) {
      return detail::cryptoError("aes-gcm setup");
    }
    std::memcpy(iv_, iv.data(), kIvSize);
    return {};
  }

  // Starts a packet with the current IV and feeds the clear length as additional data.
  bool begin(std::span<const uint8_t> lengthField) {
    int n = 0;
    return EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_, -1) == 1 &&
           EVP_CipherUpdate(ctx_.get(), nullptr, &n, lengthField.data(),
                            static_cast<int>(lengthField.size())) == 1;
  }

  bool update(std::span<uint8_t> data) {
    int n = 0;
    return EVP_CipherUpdate(ctx_.get(), data.data(), &n, data.data(),
                            static_cast<int>(data.size())) == 1;
  }

  bool finishSeal(std::span<uint8_t> tag) {
    int n = 0;
    uint8_t tail[16];
    return EVP_CipherFinal_ex(ctx_.get(), tail, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) == 1;
  }

  // False when the tag does not match.
  bool finishOpen(std::span<const uint8_t> tag) {
    int n = 0;
    uint8_t tail[16];
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                               const_cast<uint8_t*>(tag.data())) == 1 &&
           EVP_CipherFinal_ex(ctx_.get(), tail, &n) == 1;
  }

  void nextIv() {
    for (size_t i = kIvSize; i-- > 4;) {
      if (++iv_[i] != 0) break;
    }
  }

 private:
  CipherCtx ctx_;
  uint8_t iv_[kIvSize] = {};
};

class GcmSealer final : public PacketSealer {
 public:
  GcmSealer() : PacketSealer(16, kTagSize, true) {}
  base::Error init(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
    return gcm_.init(key, iv, true);
  }

 protected:
  base::Error protect(uint32_t, std::span<uint8_t> packet, std::span<uint8_t> mac) override {
    if (!gcm_.begin(packet.first(4)) || !gcm_.update(packet.subspan(4)) || !gcm_.finishSeal(mac)) {
      return detail::cryptoError("aes-gcm encryption");
    }
    gcm_.nextIv();
    return {};
  }

 private:
  Gcm gcm_;
};

class GcmOpener final : public PacketOpener {
 public:
  GcmOpener() : PacketOpener(16, kTagSize, true) {}
  base::Error init(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
    return gcm_.init(key, iv, false);
  }

 protected:
  base::Result<uint32_t> readLength(uint32_t, std::span<const uint8_t> first) override {
    return uint32_t(first[0]) << 24 | uint32_t(first[1]) << 16 | uint32_t(first[2]) << 8 |
           uint32_t(first[3]);
  }

  // GCM decrypts as it authenticates; the plain text stays in the caller's buffer on a
  // mismatch but is never handed out. The IV advances only for an authentic packet.
  base::Error unprotect(uint32_t, std::span<uint8_t> packet,
                        std::span<const uint8_t> mac) override {
    if (!gcm_.begin(packet.first(4)) || !gcm_.update(packet.subspan(4))) {
      return detail::cryptoError("aes-gcm decryption");
    }
    if (!gcm_.finishOpen(mac)) {
      ERR_clear_error();
      return ErrMacMismatch;
    }
    gcm_.nextIv();
    return {};
  }

 private:
  Gcm gcm_;
};

}  // namespace

base::Result<std::unique_ptr<PacketSealer>> detail::makeGcmSealer(std::span<const uint8_t> key,
                                                                  std::span<const uint8_t> iv) {
  auto s = std::make_unique<GcmSealer>();
  if (auto err = s->init(key, iv); err) return err;
  return std::unique_ptr<PacketSealer>(std::move(s));
}

base::Result<std::unique_ptr<PacketOpener>> detail::makeGcmOpener(std::span<const uint8_t> key,
                                                                  std::span<const uint8_t> iv) {
  auto o = std::make_unique<GcmOpener>();
  if (auto err = o->init(key, iv); err) return err;
  return std::unique_ptr<PacketOpener>(std::move(o));
}

}  // namespace ssh
