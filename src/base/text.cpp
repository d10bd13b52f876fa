/*
 * Decodes UTF-8 through utf8proc and builds display text on top of it: quoting, padding, trimming
 * and durations. decodeRune carries the walks over strings; it passes malformed input one byte at
 * a time, so they accept arbitrary bytes and still reach the end. Widths and counts are in code
 * points, not bytes or screen columns.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace base {

// pos must not be beyond s.size(), or the remaining length underflows. A malformed byte yields
// U+FFFD with length 1; `valid` tells it from a real U+FFFD in the text.
Rune decodeRune(std::string_view s, size_t pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0 || cp < 0) return Rune{0xFFFD, 1, false};
  return Rune{static_cast<char32_t>(cp), static_cast<size_t>(n), true};
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  // Four bytes are the longest UTF-8 form. A value above 0x10FFFF encodes to 0 bytes, so nothing
  // is appended.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += decodeRune(s, i).len) ++count;
  return count;
}

bool isPrintable(char32_t cp) {
  // The space is a separator, a category not listed below, so it needs its own case. Other
  // separators, such as the no-break space, do not count as printable.
  if (cp == U' ') return true;
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    // The raw byte is escaped rather than the replacement character, so the output still shows
    // what was there.
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += r.len;
    char32_t c = r.cp;
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      appendUtf8(out, c);
    } else {
      switch (c) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (c < U' ' || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
          }
      }
    }
  }
  out += '"';
  return out;
}

// A string already at or over the width is returned uncut. "é" padded to 3 gets two spaces,
// although it takes two bytes.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string durationText(std::chrono::seconds d) {
  long long total = d.count();
  std::string sign;
  unsigned long long u;
  if (total < 0) {
    sign = "-";
    // Negating as unsigned also works for the smallest long long, whose magnitude has no signed
    // counterpart.
    u = 0ULL - static_cast<unsigned long long>(total);
  } else {
    u = static_cast<unsigned long long>(total);
  }
  // 3725 seconds split into 1, 2 and 5, giving 1h2m5s. Smaller units stay even when zero: 3600
  // gives 1h0m0s, and -90 gives -1m30s.
  unsigned long long h = u / 3600, m = (u / 60) % 60, sec = u % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

static bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      // Up to 0xFF the cases above are complete; beyond that the space separators count, such as
      // U+3000.
      return c > 0xFF &&
             utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
  }
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = decodeRune(s, start);
    // A malformed byte is not a space, so it stops the trimming and is kept.
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    Rune r = decodeRune(s, b);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, the
    // step back lands on the space, whose length of 1 falls short, so both bytes stay.
    if (!r.valid || b + r.len != end || !isSpace(r.cp)) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace base
