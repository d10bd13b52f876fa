// The file writers against what another local user may have planted at the target: a link to
// one of the operator's files must be replaced, never written through or chmod'ed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "support/process.h"

namespace {

// lstat reports on a link itself, not on the file it points to. The mask 07777 keeps the setuid,
// setgid and sticky bits, so comparisons are exact; -1 for a missing path can equal no real mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Lists links and hidden names as well, so a temporary file left behind by a writer would show up
// in the comparison.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

using Writer = std::function<base::Error(const std::string&, std::string_view, unsigned)>;

struct WriterCase {
  const char* name;
  Writer write;
};

const WriterCase kReplacingWriters[] = {
    {"writeFile", base::writeFile},
    {"replaceFile", base::replaceFile},
};

TEST(WriteFile, LinkAtTargetIsReplacedNotFollowed) {
  for (const WriterCase& w : kReplacingWriters) {
    SCOPED_TRACE(w.name);
    testsupport::TempDir dir;
    const std::string victim = dir / "victim";
    testsupport::writeFileText(victim, "the operator's own file\n");
    // 0644 differs from the 0600 requested below, so a chmod that went through the link would be
    // visible on the victim.
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const std::string target = dir / "ssh_config";
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);

    ASSERT_FALSE(w.write(target, "new content\n", 0600));

    EXPECT_EQ(testsupport::readFileText(victim), "the operator's own file\n");
    EXPECT_EQ(modeOf(victim), 0644);
    EXPECT_FALSE(isLink(target));
    EXPECT_EQ(testsupport::readFileText(target), "new content\n");
    EXPECT_EQ(modeOf(target), 0600);
    // Nothing is left beside it.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"victim", "ssh_config"}));
  }
}

TEST(WriteFile, DanglingLinkCreatesNothingAtItsTarget) {
  testsupport::TempDir dir;
  const std::string pointedAt = dir / "created-through-link";
  const std::string target = dir / "known_hosts_local";
  ASSERT_EQ(::symlink(pointedAt.c_str(), target.c_str()), 0);
  ASSERT_FALSE(base::writeFile(target, "line\n", 0600));
  // symlink_status does not follow links, so this asks about the pointed-at name itself: a writer
  // that followed the dangling link would have created a file there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pointedAt)));
  EXPECT_EQ(testsupport::readFileText(target), "line\n");
}

TEST(WriteFile, ExactModeAndContentOverAnExistingFile) {
  testsupport::TempDir dir;
  const std::string target = dir / "f";
  // The old content is longer than the new, so a write without truncation would leave a tail of x
  // characters after "short".
  testsupport::writeFileText(target, std::string(1000, 'x'));
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  // A umask of 077 would turn a requested 0644 into 0600, so the expected 0644 holds only if the
  // writer sets the mode regardless of the umask. The umask belongs to the whole process and is
  // restored before the first assertion, because a failing ASSERT returns at once and would leave
  // it changed for later tests.
  const mode_t old = ::umask(077);
  base::Error err = base::writeFile(target, "short", 0644);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testsupport::readFileText(target), "short");
  EXPECT_EQ(modeOf(target), 0644);
}

TEST(WriteNewFile, RefusesAnythingAlreadyThere) {
  testsupport::TempDir dir;
  const std::string victim = dir / "victim";
  testsupport::writeFileText(victim, "keep me");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"link to a file",
       [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }},
      {"dangling link",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink((dir / "nowhere").c_str(), p.c_str()), 0);
       }},
      {"file", [](const std::string& p) { testsupport::writeFileText(p, "left over"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name, since the entry planted by the previous one is still there and
    // symlink refuses an existing path.
    const std::string target = dir / ("t" + std::to_string(n++) + ".tmp");
    c.plant(target);
    base::Error err = base::writeNewFile(target, "payload", 0755);
    ASSERT_TRUE(err);
    // The dangling link has to give EEXIST too, although a check that follows links would find
    // nothing at that path. The name itself being taken is what counts.
    EXPECT_EQ(base::sysCode(err), EEXIST);
    EXPECT_EQ(err.message(), "open " + target + ": " + base::Error::Sys(EEXIST).message());
    EXPECT_EQ(testsupport::readFileText(victim), "keep me");
    EXPECT_EQ(modeOf(victim), 0600);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  }
  const std::string fresh = dir / "fresh";
  ASSERT_FALSE(base::writeNewFile(fresh, "payload", 0755));
  EXPECT_EQ(testsupport::readFileText(fresh), "payload");
  EXPECT_EQ(modeOf(fresh), 0755);
}

}  // namespace
