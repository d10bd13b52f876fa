// Text helpers shared by every layer: UTF-8 walking, Go-style %q quoting, code-point padding,
// duration texts and printable-character tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// One decoded character: the code point and how many bytes it took. A byte that does not
// start a valid UTF-8 sequence decodes as U+FFFD with length 1.
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune decodeRune(std::string_view s, size_t pos);
void appendUtf8(std::string& out, char32_t cp);
// Number of characters (code points; invalid bytes count one each).
size_t runeCount(std::string_view s);

// Printable: Unicode letter, mark, number, punctuation or symbol, or the ASCII blank.
bool isPrintable(char32_t cp);

// Go's %q: double quotes, \" \\ \a \b \f \n \r \t \v, printable characters kept, \xNN for
// bytes that are not UTF-8 and for other ASCII controls, \uNNNN or \UNNNNNNNN for the rest.
std::string quote(std::string_view s);

// %-Ns: pads on the right with blanks to `width` characters; longer texts are left whole.
std::string padRight(std::string_view s, size_t width);

// Duration text with whole units: 0s, 45s, 10m0s, 2h0m5s (leading zero units left out,
// inner ones kept); negative durations get a leading "-".
std::string durationText(std::chrono::seconds d);

// Removes white space (ASCII and Unicode spaces) at both ends.
std::string trimSpace(std::string_view s);

}  // namespace base
