// Shared pieces of the key-exchange implementation; not for use outside src/ssh and its tests.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "ssh/kex_methods.h"

struct evp_md_st;    // OpenSSL's EVP_MD
struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace ssh::kexdetail {

const evp_md_st* evpMd(HashAlg h);

// The mpint encoding (with its length prefix) of an unsigned big-endian magnitude, built in
// a buffer of exactly the right size so no unwiped copy of the secret is left behind.
SecretBytes mpintSecret(std::span<const uint8_t> magnitude);

// An X25519 key pair: a random one, or one from a fixed private scalar (known-answer tests).
class X25519Key {
 public:
  static constexpr size_t kSize = 32;
  static base::Result<X25519Key> generate(std::span<const uint8_t> privateKey = {});
  ~X25519Key();
  X25519Key(X25519Key&& o) noexcept;
  X25519Key& operator=(X25519Key&&) = delete;
  X25519Key(const X25519Key&) = delete;

  const Bytes& publicKey() const { return pub_; }
  // The raw 32-byte shared value with the peer's public key. Refuses a wrong length, an
  // invalid point and the all-zero result of a low-order point.
  base::Result<SecretBytes> agree(std::span<const uint8_t> peer) const;

 private:
  X25519Key() = default;
  evp_pkey_st* key_ = nullptr;
  Bytes pub_;
};

// Factories behind makeKex. A non-empty `privateKey` fixes the private scalar or exponent
// instead of drawing a random one (known-answer tests only).
base::Result<std::unique_ptr<KexMethod>> newCurve25519(std::string_view name,
                                                       std::span<const uint8_t> privateKey = {});
base::Result<std::unique_ptr<KexMethod>> newEcdh(std::string_view name);
base::Result<std::unique_ptr<KexMethod>> newModpDh(std::string_view name);
// The post-quantum hybrids (a KEM plus X25519). Only the client makes a KEM key pair; the
// server's public value exists once it has encapsulated to the client's (in sharedSecret).
base::Result<std::unique_ptr<KexMethod>> newHybrid(std::string_view name, KexRole role);

// The error for failures inside OpenSSL: its queue is drained and not shown, since entries may
// come from unrelated earlier calls.
base::Error cryptoError(std::string_view what);

}  // namespace ssh::kexdetail
