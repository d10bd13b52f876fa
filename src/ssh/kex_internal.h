// Shared pieces of the key-exchange implementation; not for use outside src/ssh and its tests.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "ssh/kex_methods.h"

struct evp_md_st;  // OpenSSL's EVP_MD

namespace ssh::kexdetail {

const evp_md_st* evpMd(HashAlg h);

// The mpint encoding (with its length prefix) of an unsigned big-endian magnitude, built in
// a buffer of exactly the right size so no unwiped copy of the secret is left behind.
SecretBytes mpintSecret(std::span<const uint8_t> magnitude);

// Factories behind makeKex. A non-empty `privateKey` fixes the private scalar or exponent
// instead of drawing a random one (known-answer tests only).
base::Result<std::unique_ptr<KexMethod>> newCurve25519(std::string_view name,
                                                       std::span<const uint8_t> privateKey = {});
base::Result<std::unique_ptr<KexMethod>> newEcdh(std::string_view name);
base::Result<std::unique_ptr<KexMethod>> newModpDh(std::string_view name);

// The error for failures inside OpenSSL: its queue is drained and not shown, since entries may
// come from unrelated earlier calls.
base::Error cryptoError(std::string_view what);

}  // namespace ssh::kexdetail
