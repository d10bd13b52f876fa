#include "proto/rfc3339.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace proto {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// 0001-01-01T00:00:00Z in seconds since 1970.
constexpr int64_t kZeroInstantSeconds = -62135596800;

// Reads exactly `n` digits at `pos`; -1 when any is not a digit or the text is too short.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

base::Error fault(std::string_view s, std::string_view what) {
  return base::Error::New(fmt::format("parsing time {}: {}", base::quote(s), what));
}

}  // namespace

base::Result<Time> parseTime(std::string_view s) {
  constexpr std::string_view kForm = "want RFC 3339 form 2006-01-02T15:04:05Z07:00";
  // Fixed part: YYYY-MM-DDTHH:MM:SS
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fault(s, kForm);
  }
  if (month < 1 || month > 12) return fault(s, "month out of range");
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                   std::chrono::day(unsigned(day))};
  if (!date.ok()) return fault(s, "day out of range");
  if (hour > 23) return fault(s, "hour out of range");
  if (minute > 59) return fault(s, "minute out of range");
  if (second > 59) return fault(s, "second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fault(s, kForm);
  }

  int64_t offset = 0;  // seconds east of UTC
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || s[pos + 3] != ':') return fault(s, kForm);
    if (oh > 23 || om > 59) return fault(s, "time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fault(s, kForm);
  }
  if (pos != s.size()) return fault(s, fmt::format("extra text {}", base::quote(s.substr(pos))));

  int64_t secs = int64_t(sys_days(date).time_since_epoch().count()) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  if (secs == kZeroInstantSeconds && nanos == 0) return Time{};

  // Clamp to what nanoseconds since 1970 in 64 bits can hold.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ns;
  if (secs > (kMax - nanos) / 1000000000) {
    ns = kMax;
  } else if (secs < kMin / 1000000000 + 1) {
    ns = kMin;
  } else {
    ns = secs * 1000000000 + nanos;
  }
  return Time{std::chrono::sys_time<nanoseconds>(nanoseconds(ns)), true};
}

std::string formatTime(const Time& t) {
  if (t.isZero()) return "0001-01-01T00:00:00Z";
  auto dayPoint = std::chrono::floor<days>(t.t);
  std::chrono::year_month_day date{dayPoint};
  auto inDay = t.t - dayPoint;
  int64_t total = inDay.count();
  int64_t secOfDay = total / 1000000000;
  int64_t frac = total % 1000000000;
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace proto
