// The SSH protocol version exchange (RFC 4253 section 4.2): our identification line and the
// checks on the peer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/stream.h"

namespace ssh {

// The peer's identification line broke the rules (too long, wrong protocol version, too many
// lines before it, a NUL byte...). The detailed error wraps it.
extern const base::Error ErrBadVersion;  // "ssh: bad version line"

// Longest identification line, CR LF included (RFC 4253 4.2).
inline constexpr size_t kMaxVersionLineLength = 255;
// Lines a server may send before its identification line; more than this is refused.
inline constexpr size_t kMaxPreBannerLines = 1024;

// Whether `version` (without line end) is acceptable as our own identification string:
// starts with "SSH-2.0-", printable ASCII without spaces in the software part, short enough.
bool isValidOwnVersion(std::string_view version);

// Reads the peer's identification line one byte at a time from `readByte` (which returns the
// next byte, or an error / ErrEOF), so nothing past the line is consumed. A client
// (`allowPreBanner`) skips the lines a server may send first. Returns the line without CR LF.
base::Result<std::string> readVersionLine(const std::function<base::Result<uint8_t>()>& readByte,
                                          bool allowPreBanner);
// The same reading directly from a stream.
base::Result<std::string> readVersionLine(Stream& stream, bool allowPreBanner);

}  // namespace ssh
