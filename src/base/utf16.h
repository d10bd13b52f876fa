// UTF-8 and UTF-16 conversions for the Windows APIs, which take and give paths, the command
// line and environment variables in UTF-16 (the wide-character "W" functions). Plain code, so
// that the rules are tested on every platform.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Invalid UTF-8 (stray continuation bytes, overlong forms, surrogates, truncated sequences)
// becomes U+FFFD, one per bad byte.
std::u16string utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace base
