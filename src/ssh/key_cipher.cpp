// Decryption of the private section of openssh-key-v1 files, for every cipher ssh-keygen -Z
// can write except 3des-cbc.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "ssh/key_internal.h"

namespace ssh::keyimpl {

namespace {

// Key length plus IV length is the exact size of `keyIv` that decryptKeyFile demands: 32 + 16 = 48
// bytes for aes256-ctr, 64 + 0 for chacha20-poly1305.
const KeyFileCipher kCiphers[] = {
    {"none", CipherMode::None, 0, 0, 8, 0},
    {"aes128-ctr", CipherMode::Ctr, 16, 16, 16, 0},
    {"aes192-ctr", CipherMode::Ctr, 24, 16, 16, 0},
    {"aes256-ctr", CipherMode::Ctr, 32, 16, 16, 0},
    {"aes128-cbc", CipherMode::Cbc, 16, 16, 16, 0},
    {"aes192-cbc", CipherMode::Cbc, 24, 16, 16, 0},
    {"aes256-cbc", CipherMode::Cbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", CipherMode::Gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", CipherMode::Gcm, 32, 12, 16, 16},
    // Two 256-bit keys; only the first (the payload key) is used without additional data.
    {"chacha20-poly1305@openssh.com", CipherMode::ChaChaPoly, 64, 0, 8, 16},
};

// The last arm of each choice takes any remaining key length, so a new length needs its own test.
// None and ChaChaPoly give null; decryptKeyFile handles both before it gets here.
const EVP_CIPHER* evpCipher(const KeyFileCipher& c) {
  switch (c.mode) {
    case CipherMode::Ctr:
      return c.keyLen == 16   ? EVP_aes_128_ctr()
             : c.keyLen == 24 ? EVP_aes_192_ctr()
                              : EVP_aes_256_ctr();
    case CipherMode::Cbc:
      return c.keyLen == 16   ? EVP_aes_128_cbc()
             : c.keyLen == 24 ? EVP_aes_192_cbc()
                              : EVP_aes_256_cbc();
    case CipherMode::Gcm:
      return c.keyLen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// ChaCha20 with OpenSSH's 64-bit block counter and 64-bit nonce (sequence number 0 here),
// expressed in OpenSSL's 32-bit counter and 96-bit nonce layout.
bool chacha20(std::span<const uint8_t> key, uint32_t counter, std::span<const uint8_t> in,
              uint8_t* out) {
  // The counter is little-endian in the first four bytes and the rest stays zero, so counter 1 is
  // 01 followed by fifteen zeros. Both layouts agree while the block count fits 32 bits, which the
  // 2^30-byte input cap ensures.
  uint8_t iv[16] = {uint8_t(counter), uint8_t(counter >> 8), uint8_t(counter >> 16),
                    uint8_t(counter >> 24)};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool poly1305(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t tag[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, tag, &len, 16) == 1 && len == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

// The tag covers the ciphertext and is checked before anything is decrypted, so a mismatch yields
// no plaintext.
bool chachaPolyDecrypt(std::span<const uint8_t> keys, std::span<const uint8_t> in,
                       std::span<const uint8_t> tag, WipedBytes& out) {
  auto mainKey = keys.first(32);
  WipedBytes polyKey(32);
  // Encrypting zeros yields the bare keystream; the first 32 bytes of block 0 become the Poly1305
  // key. The payload therefore starts at block 1.
  const uint8_t zeros[32] = {};
  if (!chacha20(mainKey, 0, zeros, polyKey.b.data())) return false;
  uint8_t expected[16];
  // The size test must precede the comparison, which reads 16 bytes from `tag`. CRYPTO_memcmp
  // takes the same time wherever the bytes differ.
  if (!poly1305(polyKey.b, in, expected) || tag.size() != 16 ||
      CRYPTO_memcmp(expected, tag.data(), 16) != 0) {
    return false;
  }
  out.b.resize(in.size());
  return chacha20(mainKey, 1, in, out.b.data());
}

}  // namespace

// The pointer refers to the static table, so it stays valid and must not be freed.
const KeyFileCipher* keyFileCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool decryptKeyFile(const KeyFileCipher& cipher, std::span<const uint8_t> keyIv,
                    std::span<const uint8_t> in, std::span<const uint8_t> tag, WipedBytes& out) {
  if (cipher.mode == CipherMode::None) {
    out.b.assign(in.begin(), in.end());
    return true;
  }
  // The size cap also keeps the casts to int below in range.
  if (keyIv.size() != cipher.keyLen + cipher.ivLen || in.size() > (1u << 30)) return false;
  bool ok = false;
  if (cipher.mode == CipherMode::ChaChaPoly) {
    ok = chachaPolyDecrypt(keyIv, in, tag, out);
  } else {
    const uint8_t* key = keyIv.data();
    const uint8_t* iv = keyIv.data() + cipher.keyLen;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Leaves room for an extra block during decryption; the buffer is cut to the real length on
    // success.
    out.b.resize(in.size() + 16);
    int len = 0, fin = 0;
    // The cipher is set first without key or IV, because GCM needs its IV length fixed before the
    // IV is supplied.
    ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, evpCipher(cipher), nullptr, nullptr, nullptr);
    if (ok && cipher.mode == CipherMode::Gcm) {
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(cipher.ivLen),
                               nullptr) == 1 &&
           tag.size() == cipher.tagLen &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                               const_cast<uint8_t*>(tag.data())) == 1;
    }
    // With padding off, OpenSSL leaves the file format's own padding in the output for the caller
    // to check. For GCM the final call verifies the tag, after plaintext has already been written
    // to `out`.
    ok = ok && EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
         EVP_DecryptUpdate(ctx, out.b.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.b.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) out.b.resize(static_cast<size_t>(len + fin));
  }
  ERR_clear_error();
  // Wipes whatever was decrypted before the failure. The buffer keeps its size, so callers must go
  // by the return value, not by whether `out` is empty.
  if (!ok) OPENSSL_cleanse(out.b.data(), out.b.size());
  return ok;
}

}  // namespace ssh::keyimpl
