// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with implicit
// rejection. Constant time with respect to secrets; every secret intermediate is wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ssh::mlkem768 {

constexpr size_t kEncapsKeySize = 1184;
constexpr size_t kDecapsKeySize = 2400;
constexpr size_t kCiphertextSize = 1088;
constexpr size_t kSharedSecretSize = 32;
constexpr size_t kSeedSize = 64;     // d || z
constexpr size_t kMessageSize = 32;  // m

using EncapsKey = std::span<uint8_t, kEncapsKeySize>;
using DecapsKey = std::span<uint8_t, kDecapsKeySize>;
using Ciphertext = std::span<uint8_t, kCiphertextSize>;
using SharedSecret = std::span<uint8_t, kSharedSecretSize>;

// Deterministic key generation from the 64-byte seed d || z.
void keyGenFromSeed(std::span<const uint8_t, kSeedSize> seed, EncapsKey ek, DecapsKey dk);
// Key generation from fresh random seeds; false if the random generator fails.
bool keyGen(EncapsKey ek, DecapsKey dk);

// Deterministic encapsulation with the 32-byte message m. False, with nothing written, when
// `ek` has the wrong length or fails the modulus check (a coefficient not below q).
bool encapsulateWithMessage(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m,
                            Ciphertext ct, SharedSecret ss);
// Encapsulation with a fresh random m.
bool encapsulate(std::span<const uint8_t> ek, Ciphertext ct, SharedSecret ss);

// Decapsulation. An altered ciphertext gives the implicit-rejection secret, not an error.
// False only when the lengths are wrong or `dk` fails its hash check (corrupted key).
bool decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ct, SharedSecret ss);

// The encapsulation-key modulus check alone.
bool encapsKeyValid(std::span<const uint8_t> ek);

}  // namespace ssh::mlkem768
