/*
 * Checks path clean-up, the splitting of host and port, and the recognition of loopback addresses,
 * each with a table of inputs and expected results. The functions work on text alone, so no file
 * or network is needed.
 */
#include <gtest/gtest.h>

#include "base/hostport.h"
#include "base/path.h"

namespace {

// Surplus ".." is dropped at the root but kept in a relative path: "/a/../../b" becomes "/b",
// while "a/../.." becomes "..".
TEST(CleanPath, Lexical) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"", "."},
               {"/", "/"},
               {"a//b", "a/b"},
               {"/a/./b/", "/a/b"},
               {"/a/../../b", "/b"},
               {"a/../..", ".."},
               {"./x", "x"},
               {"/home/u/.ssh/id", "/home/u/.ssh/id"}};
  for (const auto& c : cases) EXPECT_EQ(base::cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(base::joinPath("/home/u/", "/.ssh//id"), "/home/u/.ssh/id");
  EXPECT_EQ(base::dirName("/a/b/master.json"), "/a/b");
  EXPECT_EQ(base::dirName("master.json"), ".");
}

TEST(SplitHostPort, Rules) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"127.0.0.1:2200", "127.0.0.1", "2200", nullptr},
      {"[::1]:2200", "::1", "2200", nullptr},
      {":2200", "", "2200", nullptr},
      {"localhost:", "localhost", "", nullptr},
      {"127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"::1:22", nullptr, nullptr, "address ::1:22: too many colons in address"},
      {"[::1:22", nullptr, nullptr, "address [::1:22: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"a[b:22", nullptr, nullptr, "address a[b:22: unexpected '[' in address"},
      {"a]b:22", nullptr, nullptr, "address a]b:22: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = base::splitHostPort(c.in);
    // A null err marks a row that must succeed. Failing rows have null host and port, which must
    // not reach the comparisons below.
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(Loopback, Addresses) {
  for (const char* yes :
       {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(base::isLoopbackIP(yes)) << yes;
  }
  for (const char* no : {"0.0.0.0", "::", "128.0.0.1", "localhost", "", "::ffff:10.0.0.1", "::2"}) {
    EXPECT_FALSE(base::isLoopbackIP(no)) << no;
  }
}

}  // namespace
