#include <gtest/gtest.h>

#include "cmd/master/commands.h"

namespace {

using namespace std::chrono;

TEST(ParseTTL, AcceptedLifetimes) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"30m", minutes(30)},     {"7d", hours(24 * 7)},         {"90d", hours(24 * 90)},
      {"+5d", hours(24 * 5)},   {"2160h", hours(2160)},        {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},    {"1.5s", milliseconds(1500)},  {"500ms", milliseconds(500)},
      {"1us", microseconds(1)}, {"1\u00b5s", microseconds(1)}, {"007d", hours(24 * 7)},
  };
  for (const auto& c : cases) {
    auto r = cmd::parseTTL(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseTTL, RejectedLifetimes) {
  const std::string tooLong = "Gültigkeit höchstens 90 Tage";
  struct Case {
    const char* text;
    bool tooLong;
  } cases[] = {
      {"91d", true},
      {"2161h", true},
      {"99999999999999999999999d", true},
      {"2160h0.001s", true},
      {"0", false},
      {"0d", false},
      {"-5m", false},
      {"-1d", false},
      {"1.5d", false},
      {"7D", false},
      {"7 d", false},
      {"", false},
      {"d", false},
      {"+d", false},
      {"-0d", false},
      {"30", false},
      {"m", false},
      {".m", false},
      {"1x", false},
      {"9999999999999h", false},
      {"-99999999999999999999d", false},
  };
  for (const auto& c : cases) {
    auto r = cmd::parseTTL(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.tooLong) {
      EXPECT_EQ(r.error().message(), tooLong) << c.text;
    } else {
      EXPECT_EQ(r.error().message(),
                "ungültige Gültigkeit \"" + std::string(c.text) + "\" (z. B. 30m, 8h, 7d)");
    }
  }
}

TEST(ParseDuration, GoForms) {
  EXPECT_EQ(*cmd::parseDuration("-1.5h"), -minutes(90));
  EXPECT_EQ(
      *cmd::parseDuration("1h2m3s4ms5us6ns"),
      hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6));
  EXPECT_EQ(*cmd::parseDuration(".5s"), milliseconds(500));
  EXPECT_EQ(cmd::parseDuration("2562047h47m16.854775807s")->count(), INT64_MAX);
  EXPECT_FALSE(cmd::parseDuration("2562047h47m16.854775808s").ok());
  EXPECT_EQ(cmd::parseDuration("3").error().message(), "time: missing unit in duration \"3\"");
  EXPECT_EQ(cmd::parseDuration("3y").error().message(),
            "time: unknown unit \"y\" in duration \"3y\"");
}

TEST(CheckLoopback, Addresses) {
  for (const char* ok : {"127.0.0.1:2200", "127.0.0.2:2200", "[::1]:2200", "localhost:2200",
                         "[::ffff:127.0.0.1]:1", "127.0.0.1:notaport"}) {
    EXPECT_FALSE(cmd::checkLoopback(ok)) << ok;
  }
  for (const char* bad :
       {"0.0.0.0:2200", ":2200", "LOCALHOST:2200", "example.com:2200", "[::]:22", "10.0.0.1:22"}) {
    auto err = cmd::checkLoopback(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), "serve: -listen " + std::string(bad) + " ist keine Loopback-Adresse");
  }
  auto split = cmd::checkLoopback("127.0.0.1");
  ASSERT_TRUE(split);
  EXPECT_EQ(split.message(), "serve: -listen: address 127.0.0.1: missing port in address");
  EXPECT_EQ(split.cause().message(), "address 127.0.0.1: missing port in address");
}

}  // namespace
