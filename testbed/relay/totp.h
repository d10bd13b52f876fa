// Time-based one-time codes (RFC 6238 over RFC 4226): HMAC-SHA1, 30-second steps, six digits,
// as authenticator apps make them from a Base32 secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace relay {

// RFC 4648 Base32 (upper or lower case, padding and blanks ignored). The result is secret.
base::Result<std::string> base32Decode(std::string_view text);

// The six-digit code of `key` for the step that holds `unixSeconds`.
std::string totpCode(std::string_view key, int64_t unixSeconds);

// Whether `code` is the code of the current step or of one step before or after it, which
// allows for clock drift and for a code typed just before its step ends.
bool totpAccepts(std::string_view key, std::string_view code, int64_t unixSeconds);

// Compares without an early exit, so the time taken says nothing about the expected code.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace relay
