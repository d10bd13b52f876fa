/*
 * Decodes a Base32 secret into raw key bytes and checks typed codes against such a key.
 * totpAccepts drives the check, deriving a code for three neighbouring steps with totpCode and
 * comparing each through sameSecret; nothing is kept between calls.
 */
#include "totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

namespace relay {

base::Result<std::string> base32Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) {
      OPENSSL_cleanse(out.data(), out.size());
      return base::Error::New("totp secret: not Base32");
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // At most one byte is ready per character. "MY" gives 12 and 24, so acc is 408 with 10 bits:
    // 408 >> 2 is 0x66, and the two leftover bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  acc = 0;
  if (out.empty()) return base::Error::New("totp secret: empty");
  return out;
}

std::string totpCode(std::string_view key, int64_t unixSeconds) {
  uint64_t step = static_cast<uint64_t>(unixSeconds < 0 ? 0 : unixSeconds) / 30;
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &macLen);
  // At most 15, so the four bytes read end at index 18, inside the 20-byte SHA-1 result.
  unsigned offset = mac[macLen - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                 (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  OPENSSL_cleanse(mac, sizeof mac);
  return fmt::format("{:06}", bin % 1000000);
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool totpAccepts(std::string_view key, std::string_view code, int64_t unixSeconds) {
  bool ok = false;
  for (int64_t d = -1; d <= 1; ++d) {
    std::string want = totpCode(key, unixSeconds + d * 30);
    // No early exit on a match. At 59 seconds the loop tries steps 0, 1 and 2.
    ok |= sameSecret(want, code);
    OPENSSL_cleanse(want.data(), want.size());
  }
  return ok;
}

}  // namespace relay
