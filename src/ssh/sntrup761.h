// Streamlined NTRU Prime sntrup761: key generation, encapsulation and decapsulation (with
// implicit rejection), in the encodings OpenSSH uses. Constant time with respect to secrets;
// secret intermediates are wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ssh::sntrup761 {

constexpr size_t kPublicKeySize = 1158;
constexpr size_t kSecretKeySize = 1763;
constexpr size_t kCiphertextSize = 1039;
constexpr size_t kSharedSecretSize = 32;

// False only if the random generator or a hash fails.
bool keyGen(std::span<uint8_t, kPublicKeySize> pk, std::span<uint8_t, kSecretKeySize> sk);
// False when `pk` has the wrong length (every string of the right length decodes to a key).
bool encapsulate(std::span<const uint8_t> pk, std::span<uint8_t, kCiphertextSize> ct,
                 std::span<uint8_t, kSharedSecretSize> ss);
// An altered ciphertext gives the implicit-rejection secret; false only for wrong lengths.
bool decapsulate(std::span<const uint8_t, kSecretKeySize> sk, std::span<const uint8_t> ct,
                 std::span<uint8_t, kSharedSecretSize> ss);

}  // namespace ssh::sntrup761
