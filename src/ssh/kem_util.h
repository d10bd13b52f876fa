// Small helpers shared by the KEM implementations: a buffer that wipes itself, and the hash
// and XOF calls over OpenSSL's EVP (fetched once).
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace ssh::kem {

// A value holding secret material, wiped when it goes out of scope.
template <typename T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(&v, sizeof v); }
};

enum class Digest { Sha3_256, Sha3_512, Shake128, Shake256, Sha256, Sha512 };

// The digest (or, for the SHAKEs, `out.size()` bytes of output) of the concatenation of
// `parts`. For the fixed-length digests `out` must be at least the digest length; only
// `out.size()` bytes are kept. False only when OpenSSL fails (out of memory).
bool hash(Digest d, std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out);

// Constant-time byte-string comparison: all ones when equal, zero otherwise.
uint8_t equalMask(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace ssh::kem
