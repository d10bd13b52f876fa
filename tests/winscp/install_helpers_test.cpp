// winscpDir's choice of directory and fileHasSHA256.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/master/winscp_install.h"
#include "support/process.h"
#include "winscp/winscp_test_util.h"

namespace {

using winscptest::ScopedEnv;
using winscptest::sha256Hex;

TEST(WinSCPDir, FollowsTheEnvironment) {
  struct Case {
    std::string name;
    // nullopt stands for an unset variable and "" for one that is set but empty. Both occur
    // because an empty value has to count as unset.
    std::optional<std::string> localAppData, xdgDataHome, home;
    std::string want;
  };
  // LOCALAPPDATA wins, then an absolute XDG_DATA_HOME, then .local/share below HOME. A trailing
  // slash does not double the separator. With nothing usable the result is a relative path, not an
  // error.
  std::vector<Case> cases = {
      {"LOCALAPPDATA", "/users/op/AppData/Local", "/xdg", "/home/op",
       "/users/op/AppData/Local/Programs/corvane/winscp"},
      {"LOCALAPPDATA with trailing slash", "/users/op/AppData/Local/", std::nullopt, "/home/op",
       "/users/op/AppData/Local/Programs/corvane/winscp"},
      {"unset, XDG_DATA_HOME", std::nullopt, "/data/op", "/home/op",
       "/data/op/Programs/corvane/winscp"},
      {"empty, XDG_DATA_HOME", "", "/data/op", "/home/op", "/data/op/Programs/corvane/winscp"},
      {"unset, HOME only", std::nullopt, std::nullopt, "/home/op",
       "/home/op/.local/share/Programs/corvane/winscp"},
      {"relative XDG_DATA_HOME is ignored", std::nullopt, "data", "/home/op",
       "/home/op/.local/share/Programs/corvane/winscp"},
      {"no home at all", std::nullopt, std::nullopt, std::nullopt, "Programs/corvane/winscp"},
      {"everything empty", "", "", "", "Programs/corvane/winscp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or cleared in every case, so nothing from the environment of the
    // test run shows through. The guards end with each round.
    ScopedEnv a("LOCALAPPDATA", c.localAppData);
    ScopedEnv x("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(cmd::winscpDir(), c.want);
  }
}

TEST(FileHasSHA256, ComparesTheWholeLowerCaseDigest) {
  testsupport::TempDir dir;
  const std::string content(200000, 'w');  // more than one read
  const std::string path = dir / "WinSCP.exe";
  testsupport::writeFileText(path, content);
  testsupport::writeFileText(dir / "empty", "");
  const std::string digest = sha256Hex(content);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  std::string lastDigitOff = digest;
  // Changes just the final digit, whatever it was, so a comparison that stops early would still
  // report a match.
  lastDigitOff.back() = lastDigitOff.back() == '0' ? '1' : '0';

  struct Case {
    std::string name;
    std::string path;
    std::string expected;
    bool want;
  };
  // An expected value of the wrong length or letter case is simply no match: the call succeeds
  // with false. An empty one matches nothing either.
  std::vector<Case> cases = {
      {"match", path, digest, true},
      {"empty file", dir / "empty",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
      {"last digit differs", path, lastDigitOff, false},
      {"upper case", path, upper, false},
      {"prefix only", path, digest.substr(0, 63), false},
      {"longer", path, digest + "0", false},
      {"empty expected", path, "", false},
      {"another file's digest", path, sha256Hex(content + "x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cmd::fileHasSHA256(c.path, c.expected);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(FileHasSHA256, UnreadableFileIsAnError) {
  testsupport::TempDir dir;
  // The digest of empty input is expected on purpose: code that treated an unreadable file as
  // empty would report a match here instead of an error.
  auto missing = cmd::fileHasSHA256(dir / "missing.exe", sha256Hex(""));
  ASSERT_FALSE(missing.ok());
  // The error keeps its kind as well as its text, so callers can tell a missing file from one that
  // could not be read.
  EXPECT_TRUE(base::isNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "missing.exe") + ": No such file or directory");

  // A directory opens but cannot be read.
  auto folder = cmd::fileHasSHA256(dir.path(), sha256Hex(""));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": Is a directory");
}

}  // namespace
