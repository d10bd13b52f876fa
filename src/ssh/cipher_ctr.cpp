// AES-CTR (RFC 4344) with HMAC-SHA2 (RFC 6668), classic and encrypt-then-MAC, plus the
// unprotected "none" used before the first NEWKEYS.
//
// The counter runs on across packets for the life of the keys. Classic MACs cover
// seq || plain packet and the whole packet is encrypted, so the first block must be decrypted
// to learn the length. The -etm@openssh.com MACs leave the length in clear and cover
// seq || length || ciphertext, which is checked before anything is decrypted.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "ssh/cipher.h"

namespace ssh {
namespace {

// Upper bound on the MAC size CtrOpener can take: unprotect() computes into a stack buffer of this
// size. 64 bytes is a full HMAC-SHA-512 output.
constexpr size_t kMaxMacSize = 64;
constexpr size_t kAesBlock = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC keyed once; every packet restarts it from the stored key.
class Hmac {
 public:
  // The digest follows from the tag size alone: 64 selects SHA512, everything else SHA256.
  // compute() succeeds only if the size equals that digest's full output, so truncated tags are
  // not supported.
  base::Error init(const MacInfo& info, std::span<const uint8_t> key) {
    size_ = info.size;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac) ctx_.reset(EVP_MAC_CTX_new(mac));
    // The context holds its own reference to the algorithm, so the fetched handle can go now.
    // Freeing null is harmless, and a failed fetch shows up below as a null ctx_.
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    // Both names are six characters plus the terminator, so the copy fills the array exactly. A
    // longer digest name would need a larger array.
    if (info.size == 64) std::memcpy(digest, "SHA512", sizeof digest);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx_ || EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1) {
      return detail::cryptoError("hmac setup");
    }
    return {};
  }

  size_t size() const { return size_; }

  // Writes size_ bytes to `out`. The sequence number goes in first as four big-endian bytes, so
  // 258 is hashed as 00 00 01 02. `data` is plain text for a classic MAC and clear length plus
  // ciphertext for -etm; the caller picks by when it calls.
  bool compute(uint32_t seq, std::span<const uint8_t> data, uint8_t* out) {
    const uint8_t seqBytes[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8),
                                 uint8_t(seq)};
    size_t outLen = 0;
    // A null key restarts the MAC with the key given to init(), dropping what the previous packet
    // fed in.
    return EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(ctx_.get(), seqBytes, sizeof seqBytes) == 1 &&
           EVP_MAC_update(ctx_.get(), data.data(), data.size()) == 1 &&
           EVP_MAC_final(ctx_.get(), out, &outLen, size_) == 1 && outLen == size_;
  }

 private:
  MacCtx ctx_;
  size_t size_ = 0;
};

// The keystream of one direction; without a key it copies ("none").
class Ctr {
 public:
  // An empty key leaves ctx_ null, which is how the other methods recognise "none". Key lengths
  // other than 16 and 24 select AES-256, so the span must then hold 32 bytes; `iv` must hold a
  // full 16-byte counter block whenever there is a key.
  base::Error init(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
    if (key.empty()) return {};
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                               : key.size() == 24 ? EVP_aes_192_ctr()
                                                  : EVP_aes_256_ctr();
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
      return detail::cryptoError("aes-ctr setup");
    }
    return {};
  }

  // Has to agree with the size the sealer and opener constructors give their base class, because
  // unprotect() skips this many bytes as already handled by readLength().
  size_t blockSize() const { return ctx_ ? kAesBlock : 8; }

  // Encrypts and decrypts alike, since CTR mode XORs the same keystream both ways. Each call moves
  // the keystream on by n bytes, so bytes must pass through once and in stream order; 16 bytes
  // followed by 48 gives the same result as 64 at once.
  bool crypt(const uint8_t* in, uint8_t* out, size_t n) {
    if (!ctx_) {
      if (in != out) std::memmove(out, in, n);
      return true;
    }
    int outLen = 0;
    return EVP_EncryptUpdate(ctx_.get(), out, &outLen, in, static_cast<int>(n)) == 1;
  }

 private:
  CipherCtx ctx_;
};

// Borrows the caller's buffers and is read only during construction and init(). A null `mac` means
// no MAC, and macKey is then ignored.
struct CtrConfig {
  std::span<const uint8_t> key, iv;
  const MacInfo* mac;
  std::span<const uint8_t> macKey;
};

// Without a MAC the Hmac is left with no context, so compute() must not be called on it; hasMac_
// guards that in the classic paths.
base::Error initParts(const CtrConfig& c, Ctr& ctr, Hmac& hmac) {
  if (auto err = ctr.init(c.key, c.iv); err) return err;
  if (c.mac) return hmac.init(*c.mac, c.macKey);
  return {};
}

class CtrSealer final : public PacketSealer {
 public:
  // Only sizes and modes are settled here. The keys are loaded by init(), which can report an
  // error and must succeed before the first packet.
  explicit CtrSealer(const CtrConfig& c)
      : PacketSealer(c.key.empty() ? 8 : kAesBlock, c.mac ? c.mac->size : 0, c.mac && c.mac->etm),
        etm_(c.mac && c.mac->etm),
        hasMac_(c.mac != nullptr) {}
  base::Error init(const CtrConfig& c) { return initParts(c, ctr_, hmac_); }

 protected:
  // Works in place on a packet that starts with its 4-byte length. For a 64-byte packet, -etm uses
  // 60 bytes of keystream (bytes 4..63) and the classic layout uses 64. The opener must consume
  // the same amount, or every later packet decrypts to garbage.
  base::Error protect(uint32_t seq, std::span<uint8_t> packet, std::span<uint8_t> mac) override {
    bool ok;
    if (etm_) {
      ok = ctr_.crypt(packet.data() + 4, packet.data() + 4, packet.size() - 4) &&
           hmac_.compute(seq, packet, mac.data());
    } else {
      // The MAC comes first because encryption overwrites the plain text it covers.
      ok = (!hasMac_ || hmac_.compute(seq, packet, mac.data())) &&
           ctr_.crypt(packet.data(), packet.data(), packet.size());
    }
    return ok ? base::Error() : detail::cryptoError("aes-ctr/hmac encryption");
  }

 private:
  Ctr ctr_;
  Hmac hmac_;
  bool etm_;
  bool hasMac_;
};

class CtrOpener final : public PacketOpener {
 public:
  explicit CtrOpener(const CtrConfig& c)
      : PacketOpener(c.key.empty() ? 8 : kAesBlock, c.mac ? c.mac->size : 0, c.mac && c.mac->etm),
        etm_(c.mac && c.mac->etm),
        hasMac_(c.mac != nullptr) {}
  // first_ still holds decrypted packet bytes from the last classic packet.
  ~CtrOpener() override { OPENSSL_cleanse(first_, sizeof first_); }
  base::Error init(const CtrConfig& c) { return initParts(c, ctr_, hmac_); }

 protected:
  // In classic mode this must run exactly once per packet, before unprotect(), because it advances
  // the keystream. `first` is one block, at most the 16 bytes first_ can hold, and is itself left
  // encrypted. The sequence number is not needed, as the counter position is implied by the bytes
  // already processed.
  base::Result<uint32_t> readLength(uint32_t, std::span<const uint8_t> first) override {
    const uint8_t* p = first.data();
    if (!etm_) {
      // The first block's plain text is kept: the counter has moved past it.
      if (!ctr_.crypt(first.data(), first_, first.size())) {
        return detail::cryptoError("aes-ctr decryption");
      }
      p = first_;
    }
    // Big-endian, so 00 00 01 2C gives 300. No MAC has been checked yet in either mode.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }

  base::Error unprotect(uint32_t seq, std::span<uint8_t> packet,
                        std::span<const uint8_t> mac) override {
    uint8_t expected[kMaxMacSize];
    if (etm_) {
      if (!hmac_.compute(seq, packet, expected)) return detail::cryptoError("hmac");
      // Compares in constant time, so timing does not reveal how many tag bytes matched. On a
      // mismatch the packet is still ciphertext and the keystream has not moved.
      if (CRYPTO_memcmp(expected, mac.data(), mac.size()) != 0) return ErrMacMismatch;
      if (!ctr_.crypt(packet.data() + 4, packet.data() + 4, packet.size() - 4)) {
        return detail::cryptoError("aes-ctr decryption");
      }
      return {};
    }
    // Decryption resumes after the block readLength() consumed: with AES, a 64-byte packet has
    // bytes 16..63 decrypted here and bytes 0..15 filled in from first_.
    size_t head = ctr_.blockSize();
    if (!ctr_.crypt(packet.data() + head, packet.data() + head, packet.size() - head)) {
      return detail::cryptoError("aes-ctr decryption");
    }
    // Must come before the MAC check, which covers the whole plain packet including its length
    // field.
    std::memcpy(packet.data(), first_, head);
    if (hasMac_) {
      if (!hmac_.compute(seq, packet, expected)) return detail::cryptoError("hmac");
      // Unlike the -etm path, a mismatch here leaves plain text in `packet` and the keystream
      // already advanced.
      if (CRYPTO_memcmp(expected, mac.data(), mac.size()) != 0) return ErrMacMismatch;
    }
    return {};
  }

 private:
  Ctr ctr_;
  Hmac hmac_;
  bool etm_;
  bool hasMac_;
  // Carries the decrypted head from readLength() to unprotect(). With "none" only the first 8
  // bytes are used.
  uint8_t first_[kAesBlock] = {};
};

}  // namespace

// The same config goes to the constructor and to init(), so the announced sizes match the keyed
// state. The spans and `mac` need to live only for this call.
base::Result<std::unique_ptr<PacketSealer>> detail::makeCtrSealer(std::span<const uint8_t> key,
                                                                  std::span<const uint8_t> iv,
                                                                  const MacInfo* mac,
                                                                  std::span<const uint8_t> macKey) {
  CtrConfig c{key, iv, mac, macKey};
  auto s = std::make_unique<CtrSealer>(c);
  if (auto err = s->init(c); err) return err;
  return std::unique_ptr<PacketSealer>(std::move(s));
}

// Mirrors makeCtrSealer: given the same arguments, the opener starts at the same keystream
// position as the peer's sealer. If keying fails, the object is destroyed and only the error is
// returned.
base::Result<std::unique_ptr<PacketOpener>> detail::makeCtrOpener(std::span<const uint8_t> key,
                                                                  std::span<const uint8_t> iv,
                                                                  const MacInfo* mac,
                                                                  std::span<const uint8_t> macKey) {
  CtrConfig c{key, iv, mac, macKey};
  auto o = std::make_unique<CtrOpener>(c);
  if (auto err = o->init(c); err) return err;
  return std::unique_ptr<PacketOpener>(std::move(o));
}

}  // namespace ssh
