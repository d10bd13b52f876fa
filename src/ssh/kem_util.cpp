#include "ssh/kem_util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace ssh::kem {
namespace {

// Explicit fetches, made once: the implicit fetch behind EVP_sha3_256() and kin costs a
// provider lookup on every call, which shows in the KEM timings.
const EVP_MD* fetched(Digest d) {
  static const std::array<EVP_MD*, 6> mds = {
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr),
      EVP_MD_fetch(nullptr, "SHA256", nullptr),   EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  return mds[static_cast<size_t>(d)];
}

}  // namespace

bool hash(Digest d, std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  const EVP_MD* md = fetched(d);
  if (!md) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (d == Digest::Shake128 || d == Digest::Shake256) {
    ok = ok && EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  } else {
    uint8_t full[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, full, &n) == 1 && n >= out.size();
    if (ok) std::copy(full, full + out.size(), out.begin());
    OPENSSL_cleanse(full, sizeof full);
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

uint8_t equalMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return 0;
  uint32_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint32_t(a[i] ^ b[i]);
  // diff - 1 has its top bit set only when diff was zero.
  return static_cast<uint8_t>(0u - ((diff - 1) >> 31));
}

}  // namespace ssh::kem
