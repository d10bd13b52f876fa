/*
 * Checks the text helpers for quoting, padding, durations, trimming and printability. The inputs
 * mix ASCII, multi-byte characters and broken UTF-8, because the helpers have to work on whole
 * characters and still cope with stray bytes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, LikeGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"foo", "\"foo\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {"\x1b[2J", "\"\\x1b[2J\""},
      {"\x7f", "\"\\x7f\""},
      {"größe ∞", "\"größe ∞\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u200b", "\"\\u200b\""},
      {"\U000E0001", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

TEST(PadRight, CountsCodePoints) {
  EXPECT_EQ(base::padRight("ab", 4), "ab  ");
  EXPECT_EQ(base::padRight("äö", 4), "äö  ");  // 4 bytes, 2 characters
  EXPECT_EQ(base::padRight("∞", 3), "∞  ");
  EXPECT_EQ(base::padRight("toolong", 3), "toolong");
  EXPECT_EQ(base::padRight("", 2), "  ");
  // Each invalid byte counts as one character: "a" plus two stray bytes makes 3.
  EXPECT_EQ(base::runeCount("a\xff\xfe"), 3u);
}

// Zero units stay once a larger one is present: 7205 = 2*3600 + 5 gives "2h0m5s". Hours are the
// largest unit, so 90061 = 25*3600 + 61 gives "25h1m1s".
TEST(DurationText, WholeUnits) {
  using std::chrono::seconds;
  struct Case {
    long long secs;
    const char* want;
  } cases[] = {{0, "0s"},   {45, "45s"},  {600, "10m0s"}, {7205, "2h0m5s"},  {3600, "1h0m0s"},
               {59, "59s"}, {61, "1m1s"}, {-45, "-45s"},  {90061, "25h1m1s"}};
  for (const auto& c : cases) EXPECT_EQ(base::durationText(seconds(c.secs)), c.want) << c.secs;
}

TEST(TrimSpace, BothEndsUnicodeAware) {
  EXPECT_EQ(base::trimSpace("  ssh-ed25519 AAAA x \t\r\n"), "ssh-ed25519 AAAA x");
  EXPECT_EQ(base::trimSpace("\u00a0\u3000a b\u2028"), "a b");
  EXPECT_EQ(base::trimSpace("   "), "");
  EXPECT_EQ(base::trimSpace("ä"), "ä");
  EXPECT_EQ(base::trimSpace("\xff "), "\xff");
}

TEST(Printable, Categories) {
  EXPECT_TRUE(base::isPrintable(U'a'));
  EXPECT_TRUE(base::isPrintable(U' '));
  EXPECT_TRUE(base::isPrintable(0xFFFD));
  EXPECT_TRUE(base::isPrintable(U'€'));
  EXPECT_FALSE(base::isPrintable(0x1B));
  EXPECT_FALSE(base::isPrintable(U'\t'));
  EXPECT_FALSE(base::isPrintable(0xA0));    // no-break space
  EXPECT_FALSE(base::isPrintable(0x200E));  // format character
  EXPECT_FALSE(base::isPrintable(0xE000));  // private use
  EXPECT_FALSE(base::isPrintable(0x0378));  // unassigned
}

}  // namespace
