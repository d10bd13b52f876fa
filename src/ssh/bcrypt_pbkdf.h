// bcrypt_pbkdf, the key derivation of OpenSSH's encrypted private keys ("kdfname bcrypt").
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// Derives `outLen` bytes from `password` and `salt` with `rounds` iterations, as OpenBSD's
// bcrypt_pbkdf(3) does. Fails for zero rounds, an empty salt, or an output length of zero or
// more than 1024 bytes. The cost is linear in `rounds` times ceil(outLen / 32); callers that
// take the round count from untrusted input must cap it.
base::Result<Bytes> bcryptPbkdf(std::string_view password, std::span<const uint8_t> salt,
                                uint32_t rounds, size_t outLen);

}  // namespace ssh
