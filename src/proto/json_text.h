// JSON string literals as the relay's peers write them, shared by the record encoder and the
// configuration writer.
#pragma once

#include <string>
#include <string_view>

namespace proto {

// `s` as a quoted JSON string: `"` and `\` escaped; \n, \r and \t short, other control
// characters as \u00XX; `<`, `>` and `&` as \u003c, \u003e and \u0026 and U+2028/U+2029 as
// \u2028/\u2029, so the text stays inert when pasted into HTML or JavaScript; every byte that
// is not part of valid UTF-8 becomes \ufffd, so the result is always valid UTF-8.
std::string jsonQuote(std::string_view s);

// Appends jsonQuote(s) to `out`.
void appendJsonQuoted(std::string& out, std::string_view s);

}  // namespace proto
