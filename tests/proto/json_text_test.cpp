// JSON string quoting and RFC 3339 times.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "proto/json_text.h"
#include "proto/rfc3339.h"

namespace proto {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(JsonQuote, EscapesLikeTheRelayPeers) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xffb"
  // would be read as one escape. The control-byte string gives its length, 6, since it starts with
  // a NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"Grüße €", "\"Grüße €\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Every byte that is not part of valid UTF-8 becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},                    // cut-off sequence
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.want) << c.in;

  // Appending must keep what the string already holds and add the quotes itself.
  std::string out = "x=";
  appendJsonQuoted(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

// Builds a set Time from a UTC date and the time elapsed since its midnight.
Time utc(year_month_day d, nanoseconds inDay) {
  return Time{sys_time<nanoseconds>(sys_days(d)) + inDay, true};
}

// The offset is subtracted to get UTC: 09:12 at +02:00 is 07:12, and 00:30 at +01:00 falls on the
// day before at 23:30. Fraction digits after the ninth are cut, not rounded, so .1234567899999
// ends in 789.
TEST(ParseTime, ValidFormsGiveTheUtcInstant) {
  struct Case {
    std::string in;
    Time want;
  } cases[] = {
      {"2026-10-14T09:12:00Z", utc(2026y / 10 / 14, 9h + 12min)},
      {"2026-10-14T09:12:00.123456789+02:00", utc(2026y / 10 / 14, 7h + 12min + 123456789ns)},
      {"2026-10-14T00:30:00-01:30", utc(2026y / 10 / 14, 2h)},
      {"2026-10-14T00:30:00+01:00", utc(2026y / 10 / 13, 23h + 30min)},
      {"2026-10-14T09:12:00.5Z", utc(2026y / 10 / 14, 9h + 12min + 500ms)},
      {"2026-10-14T09:12:00.1234567899999Z", utc(2026y / 10 / 14, 9h + 12min + 123456789ns)},
      {"2026-10-14T09:12:00-00:00", utc(2026y / 10 / 14, 9h + 12min)},
      {"2024-02-29T23:59:59Z", utc(2024y / 2 / 29, 23h + 59min + 59s)},
      {"1969-12-31T23:59:59.9Z", utc(1969y / 12 / 31, 23h + 59min + 59s + 900ms)},
      {"0001-01-01T00:00:00Z", Time{}},       // the relay's zero time
      {"0001-01-01T01:00:00+01:00", Time{}},  // the same instant
  };
  for (const auto& c : cases) {
    auto got = parseTime(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Year 1 does not fit a 64-bit nanosecond count, yet it must give the zero Time and not a
  // clamped one.
  EXPECT_TRUE(parseTime("0001-01-01T00:00:00Z")->isZero());
}

TEST(ParseTime, FarInstantsAreClamped) {
  // A signed 64-bit nanosecond count around 1970 reaches roughly from 1677 to 2262. Years 9999 and
  // 1000 lie outside, so they parse successfully and land on the nearest end instead of wrapping.
  auto late = parseTime("9999-12-31T23:59:59Z");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->set);
  EXPECT_EQ(late->t, sys_time<nanoseconds>::max());
  auto early = parseTime("1000-01-01T00:00:00Z");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->t, sys_time<nanoseconds>::min());
}

// Text of the wrong shape gets one common message, while a well-formed field with a bad value is
// named. Day limits follow the month and leap year: 2025-02-29 fails though 2024-02-29 parses.
// Second 60 is refused, so leap seconds are not accepted.
TEST(ParseTime, RejectsOtherForms) {
  const std::string form = "want RFC 3339 form 2006-01-02T15:04:05Z07:00";
  struct Case {
    std::string in, why;
  } cases[] = {
      {"", form},
      {"2026-10-14", form},
      {"2026-10-14t09:12:00Z", form},
      {"2026-10-14T09:12:00z", form},
      {"2026-10-14 09:12:00Z", form},
      {"2026-10-14T09:12:00", form},
      {"2026-10-14T09:12Z", form},
      {"2026-1-14T09:12:00Z", form},
      {"+2026-10-14T09:12:00Z", form},
      {"2026-10-14T09:12:00.Z", form},
      {"2026-10-14T09:12:00,5Z", form},
      {"2026-10-14T09:12:00+2:00", form},
      {"2026-10-14T09:12:00+0200", form},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2025-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-10-14T24:00:00Z", "hour out of range"},
      {"2026-10-14T09:60:00Z", "minute out of range"},
      {"2026-10-14T09:12:60Z", "second out of range"},
      {"2026-10-14T09:12:00+24:00", "time zone offset out of range"},
      {"2026-10-14T09:12:00+01:60", "time zone offset out of range"},
      {"2026-10-14T09:12:00Zjunk", "extra text \"junk\""},
  };
  for (const auto& c : cases) {
    auto got = parseTime(c.in);
    ASSERT_FALSE(got) << c.in;
    // The message repeats the whole input, even when only its tail is wrong, as with "junk".
    EXPECT_EQ(got.error().message(), "parsing time \"" + c.in + "\": " + c.why);
  }
}

// Trailing zeros of the fraction are dropped: 500ms prints as .5, 1ns needs all nine digits, and a
// whole second has no fraction. The 1969 case is a negative count, -999999999ns, which must round
// down to 23:59:59 and not towards zero into 1970.
TEST(FormatTime, WritesUtcAndReadsBack) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {utc(2026y / 10 / 14, 9h + 12min), "2026-10-14T09:12:00Z"},
      {utc(2026y / 10 / 14, 9h + 12min + 500ms), "2026-10-14T09:12:00.5Z"},
      {utc(1969y / 12 / 31, 23h + 59min + 59s + 1ns), "1969-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(c.t), c.want);
    auto back = parseTime(c.want);
    ASSERT_TRUE(back) << c.want;
    // The unset Time{} has to survive the round trip as well, so its text must read back as unset.
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

}  // namespace
}  // namespace proto
