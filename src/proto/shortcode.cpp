#include "proto/shortcode.h"

#include <openssl/sha.h>
#include <utf8proc.h>

#include "base/text.h"

namespace proto {

const base::Error ErrInvalidCode = base::Error::New("invalid short code");

std::string encode40(const std::array<uint8_t, 5>& bits) {
  uint64_t n = 0;
  for (uint8_t b : bits) n = (n << 8) | b;
  std::string out;
  out.reserve(9);
  for (int group = 7; group >= 0; --group) {
    out += kCodeAlphabet[(n >> (group * 5)) & 0x1F];
    if (group == 4) out += '-';
  }
  return out;
}

std::string ShortCode(const ssh::PublicKey& key) { return shortCode(key.blob()); }

std::string shortCode(std::span<const uint8_t> data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return encode40({digest[0], digest[1], digest[2], digest[3], digest[4]});
}

base::Result<std::string> NormalizeCode(std::string_view text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::decodeRune(text, i);
    i += r.len;
    // Simple (one-to-one) upper-case mapping; characters without one stay as they are.
    char32_t c = r.valid
                     ? static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.cp)))
                     : r.cp;
    if (c == U' ' || c == U'-') continue;
    if (c == U'I' || c == U'L') c = U'1';
    if (c == U'O') c = U'0';
    if (c > 0x7F || kCodeAlphabet.find(static_cast<char>(c)) == std::string_view::npos) {
      return ErrInvalidCode;
    }
    kept += static_cast<char>(c);
    if (kept.size() > 8) return ErrInvalidCode;
  }
  if (kept.size() != 8) return ErrInvalidCode;
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

}  // namespace proto
