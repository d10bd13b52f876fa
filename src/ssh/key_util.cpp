// Small helpers of the keys module: key type table, EVP_PKEY ownership, secret buffers and a
// strict Base64 (OpenSSL's EVP_DecodeBlock accepts bad padding and trailing junk).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "ssh/key_internal.h"

namespace ssh {

const base::Error ErrPassphraseMissing =
    base::Error::New("ssh: this private key is passphrase protected");
const base::Error ErrWrongPassphrase =
    base::Error::New("ssh: decryption failed (wrong passphrase?)");
const base::Error ErrBadSignature = base::Error::New("ssh: signature verification failed");

namespace {

const KeyTypeInfo kKeyTypes[] = {
    {KeyKind::Ed25519, kKeyEd25519, {}, nullptr, 0},
    {KeyKind::EcdsaP256, kKeyEcdsaP256, "nistp256", "prime256v1", 32},
    {KeyKind::EcdsaP384, kKeyEcdsaP384, "nistp384", "secp384r1", 48},
    {KeyKind::EcdsaP521, kKeyEcdsaP521, "nistp521", "secp521r1", 66},
    {KeyKind::Rsa, kKeyRsa, {}, nullptr, 0},
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

const KeyTypeInfo* keyTypeByName(std::string_view name) {
  for (const auto& t : kKeyTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

PkeyRef adoptPkey(evp_pkey_st* p) {
  return PkeyRef(p, [](evp_pkey_st* k) { EVP_PKEY_free(k); });
}

namespace keyimpl {

WipedBytes::~WipedBytes() {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string base64Encode(std::span<const uint8_t> data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = data.size() - i;
  if (left > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (left == 2) v |= uint32_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
    if (pad) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + static_cast<size_t>(j)];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after '='
      v[j] = table[static_cast<uint8_t>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t w =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // The bits under the padding must be zero, so every byte string has one encoding.
    if ((padding == 1 && (w & 0xff) != 0) || (padding == 2 && (w & 0xffff) != 0)) {
      return std::nullopt;
    }
    out.push_back(uint8_t(w >> 16));
    if (padding < 2) out.push_back(uint8_t(w >> 8));
    if (padding < 1) out.push_back(uint8_t(w));
  }
  return out;
}

}  // namespace keyimpl
}  // namespace ssh
