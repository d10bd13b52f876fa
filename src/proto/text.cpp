#include "proto/text.h"

#include "base/text.h"

namespace proto {

std::string CleanText(std::string_view text, size_t maxChars) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < maxChars;) {
    base::Rune r = base::decodeRune(text, i);
    i += r.len;
    if (!base::isPrintable(r.cp)) continue;
    base::appendUtf8(out, r.cp);
    ++kept;
  }
  return out;
}

}  // namespace proto
