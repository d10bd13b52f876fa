// The quoting of Windows command lines, checked against the C runtime's parsing rules (the
// examples of Microsoft's "Parsing C++ command-line arguments").
#include <gtest/gtest.h>

#include "base/windows_cmdline.h"

namespace {

namespace win = base::windows;

TEST(WindowsCommandLine, QuoteArgument) {
  struct Case {
    const char *arg, *want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b c", "\"a b c\""},
      {"tab\there", "\"tab\there\""},
      {"a\\\\\\b", "a\\\\\\b"},      // backslashes without a quote stay literal
      {"a\"b", "\"a\\\"b\""},        // a quote is escaped
      {"a\\\"b", "\"a\\\\\\\"b\""},  // a backslash before a quote is doubled
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // trailing backslashes doubled
      {"/hostkey=ssh-ed25519 255 SHA256:x", "\"/hostkey=ssh-ed25519 255 SHA256:x\""},
      {"J\xC3\xBCrgen M\xC3\xBCller", "\"J\xC3\xBCrgen M\xC3\xBCller\""},
  };
  for (const auto& c : cases) EXPECT_EQ(win::quoteArgument(c.arg), c.want) << c.arg;
}

TEST(WindowsCommandLine, ProgramAndArguments) {
  EXPECT_EQ(win::commandLine("mstsc.exe", {"/v:127.0.0.1:13389"}), "mstsc.exe /v:127.0.0.1:13389");
  // The program name knows no escapes: quotes around it, backslashes as they are.
  EXPECT_EQ(win::commandLine("C:\\Users\\a b\\WinSCP.exe", {"sftp://u@127.0.0.1:2222/", ""}),
            "\"C:\\Users\\a b\\WinSCP.exe\" sftp://u@127.0.0.1:2222/ \"\"");
  EXPECT_EQ(win::commandLine("prog", {}), "prog");
}

}  // namespace
