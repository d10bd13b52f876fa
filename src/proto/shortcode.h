// Short codes: eight characters derived from an agent's SSH host key, shown as K7QM-42XP.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/keys.h"

namespace proto {

// The 32-character alphabet: digits and upper-case Latin letters without I, L, O and U.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// "invalid short code": returned for every text NormalizeCode does not accept.
extern const base::Error ErrInvalidCode;

// The short code of an SSH public key: shortCode of its wire encoding. Cannot fail.
std::string ShortCode(const ssh::PublicKey& key);
// The code of any byte string: SHA-256, first 40 bits, encode40.
std::string shortCode(std::span<const uint8_t> data);
// Eight groups of five bits, most significant first, with "-" after the fourth character.
std::string encode40(const std::array<uint8_t, 5>& bits);
// Accepts what an operator may type (any case, blanks and dashes anywhere, I/L read as 1
// and O as 0) and returns the normalised form, or ErrInvalidCode.
base::Result<std::string> NormalizeCode(std::string_view text);

}  // namespace proto
