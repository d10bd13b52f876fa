/*
 * Exercises command-line option parsing, the usage listing and the reading of integers. A parsing
 * case builds a new Fixture, whose flag set writes values straight into the fixture's fields and
 * sends its messages to the output string. The test then compares the fields, the leftover words,
 * the returned error and the printed text. Integer reading is tested apart from any flag set, by
 * calling the parser directly.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace {

struct Fixture {
  std::string output;
  std::string config = "/home/u/.config/corvane/master.json";
  bool version = false;
  int64_t uses = 1;
  std::string note;
  // The callback captures this, and set is given the addresses of the fields above, so a Fixture
  // must stay where it was built: a copy's set would still write into the original.
  base::FlagSet set{"master", [this](std::string_view t) { output += t; }};
  Fixture() {
    set.stringVar(&config, "config", "configuration file");
    set.boolVar(&version, "version", "print version and exit");
    set.intVar(&uses, "uses", "how many agents it admits, 0 = any number");
    set.stringVar(&note, "note", "note");
  }
};

// The word after a string option is taken as its value even if it starts with a dash, so "-config
// -version" sets config to "-version" and leaves version false. A boolean takes a value only after
// "=". A lone "-" counts as an ordinary word, while "--" is dropped and ends the options.
TEST(FlagSet, StopsAtFirstNonOptionAndAfterDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-config", "x.json", "list"}, "x.json", false, {"list"}},
      {{"list", "-config", "x.json"},
       "/home/u/.config/corvane/master.json",
       false,
       {"list", "-config", "x.json"}},
      {{"--config=y.json", "-version", "list"}, "y.json", true, {"list"}},
      {{"-version=false", "--", "-config"},
       "/home/u/.config/corvane/master.json",
       false,
       {"-config"}},
      {{"-", "x"}, "/home/u/.config/corvane/master.json", false, {"-", "x"}},
      {{"-config", "-version"}, "-version", false, {}},
      {{}, "/home/u/.config/corvane/master.json", false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.set.parse(c.args)) << f.output;
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.set.args(), c.rest);
    EXPECT_EQ(f.output, "");
  }
}

TEST(FlagSet, MalformedLinesPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-uses", "many"}, "invalid value \"many\" for flag -uses: parse error"},
      {{"-uses=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -uses: value out of range"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    base::Error err = f.set.parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::is(err, base::ErrUsage));
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(f.output, c.message + "\n" + f.set.usage());
  }
}

TEST(FlagSet, HelpPrintsUsageOnly) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Fixture f;
    base::Error err = f.set.parse({h, "list"});
    EXPECT_TRUE(base::is(err, base::ErrHelp));
    EXPECT_EQ(f.output, f.set.usage());
  }
}

TEST(FlagSet, UsageListing) {
  Fixture f;
  EXPECT_EQ(f.set.usage(),
            "Usage of master:\n"
            "  -config string\n"
            "    \tconfiguration file (default \"/home/u/.config/corvane/master.json\")\n"
            "  -note string\n"
            "    \tnote\n"
            "  -uses int\n"
            "    \thow many agents it admits, 0 = any number (default 1)\n"
            "  -version\n"
            "    \tprint version and exit\n");
  bool x = false;
  base::FlagSet shortSet("s", [](std::string_view) {});
  shortSet.boolVar(&x, "x", "one letter");
  // A one-letter boolean has its description on the same line after a tab; the longer names above
  // put it on the next line.
  EXPECT_EQ(shortSet.usage(), "Usage of s:\n  -x\tone letter\n");
}

TEST(FlagSet, IntegersLikeGo) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {{"0", true, 0},
               {"-3", true, -3},
               {"+2", true, 2},
               {"0x1F", true, 31},
               {"017", true, 15},
               {"0b101", true, 5},
               {"1_000", false, 0},
               {"0x_10", true, 16},
               {"1.5", false, 0},
               {"", false, 0},
               {"08", false, 0},
               {"-9223372036854775808", true, INT64_MIN},
               {"9223372036854775807", true, INT64_MAX},
               {"9223372036854775808", false, 0}};
  for (const auto& c : cases) {
    // The prefix picks the base: "017" is 1*8+7 = 15, and "08" fails because 8 is no octal digit.
    // The value is compared only on success, so nothing is required of v after a failure.
    int64_t v = -77;
    bool range;
    EXPECT_EQ(base::parseGoInt(c.text, v, range), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
