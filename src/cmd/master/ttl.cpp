#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"
#include "cmd/master/commands.h"

namespace cmd {
namespace {

constexpr uint64_t kMaxDuration = uint64_t(1) << 63;
constexpr int64_t kMaxDays = 90;

base::Error invalidDuration(std::string_view text) {
  return base::Error::New(fmt::format("time: invalid duration {}", base::quote(text)));
}

// Reads leading decimal digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > (kMaxDuration - 1) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxDuration) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads fraction digits; digits beyond what fits are consumed but ignored.
void leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (f > (UINT64_MAX >> 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxDuration) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

// An optional sign followed by at least one decimal digit and nothing else.
bool isDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalidDuration(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(text);
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalidDuration(text);
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t afterDot = s.size();
      leadingFraction(s, f, scale);
      post = afterDot != s.size();
    }
    if (!pre && !post) return invalidDuration(text);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return base::Error::New(fmt::format("time: missing unit in duration {}", base::quote(text)));
    }
    uint64_t unit = unitNanos(s.substr(0, i));
    if (unit == 0) {
      return base::Error::New(fmt::format("time: unknown unit {} in duration {}",
                                          base::quote(s.substr(0, i)), base::quote(text)));
    }
    s.remove_prefix(i);
    if (v > kMaxDuration / unit) return invalidDuration(text);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return invalidDuration(text);
    }
    total += v;
    if (total > kMaxDuration) return invalidDuration(text);
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxDuration - 1) return invalidDuration(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

base::Result<std::chrono::nanoseconds> parseTTL(std::string_view text) {
  auto invalid = [&] {
    return base::Error::New(
        fmt::format("ungültige Gültigkeit {} (z. B. 30m, 8h, 7d)", base::quote(text)));
  };
  auto tooLong = [] {
    return base::Error::New(fmt::format("Gültigkeit höchstens {} Tage", kMaxDays));
  };
  constexpr std::chrono::nanoseconds kMax = std::chrono::hours(24 * kMaxDays);

  if (!text.empty() && text.back() == 'd') {
    std::string_view number = text.substr(0, text.size() - 1);
    if (!isDecimalInteger(number)) return invalid();
    if (number[0] == '-') return invalid();  // zero or negative, however large
    if (number[0] == '+') number.remove_prefix(1);
    size_t firstNonZero = number.find_first_not_of('0');
    if (firstNonZero == std::string_view::npos) return invalid();  // zero days
    number.remove_prefix(firstNonZero);
    // Any count beyond 90 fails with the maximum, however many digits it has.
    if (number.size() > 2 || std::stoi(std::string(number)) > kMaxDays) return tooLong();
    return std::chrono::nanoseconds(std::chrono::hours(24 * std::stoi(std::string(number))));
  }
  auto d = parseDuration(text);
  if (!d || d->count() <= 0) return invalid();
  if (*d > kMax) return tooLong();
  return *d;
}

}  // namespace cmd
