// Programs started beside the console: search path, arguments, environment, exit, termination.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "cmd/master/child_process.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// A script in a private directory on PATH, the way the console finds a client by name.
class ChildProcessTest : public ::testing::Test {
 protected:
  // The private directory goes first in PATH, so its scripts win over installed programs of the
  // same name, while the old entries stay reachable for the tools the scripts call. The change
  // affects the whole test process, hence the restore in TearDown.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  void script(const std::string& name, const std::string& body) {
    testsupport::writeFileText(dir_ / name, "#!/bin/sh\n" + body);
    chmod((dir_ / name).c_str(), 0755);
  }

  testsupport::TempDir dir_;
  std::string oldPath_;
};

TEST_F(ChildProcessTest, RunsByNameWithArgumentsEnvironmentAndNoConsoleInput) {
  const std::string out = dir_ / "out";
  // A bar after each argument makes the boundaries visible, so "two words" split in two would read
  // "two|words|". The read succeeds only if standard input delivers a line; the expected text has
  // no "got-input", so the child must find its input empty.
  script("client.exe", "printf '%s|' \"$@\" > " + out + "\nprintf '%s|' \"$SECRET_FOR_CHILD\" >> " +
                           out + "\nif read line; then echo got-input >> " + out +
                           "; fi\nexit 3\n");
  cmd::ChildSpec launch;
  launch.program = "client.exe";
  launch.args = {"/v:127.0.0.1:13389", "two words"};
  launch.env = {{"SECRET_FOR_CHILD", "s3"}};
  auto child = cmd::ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().message();
  // Both the exit code and the output file are final only after the child has ended, so the wait
  // comes first.
  ASSERT_TRUE((*child)->exited().waitFor(10s));
  EXPECT_EQ((*child)->exitCode(), 3);
  EXPECT_EQ(testsupport::readFileText(out), "/v:127.0.0.1:13389|two words|s3|");
}

TEST_F(ChildProcessTest, MissingProgramsAreStartErrors) {
  struct Case {
    // A bare name is searched for in PATH and gets a message of its own; a name with a slash is
    // tried as it stands and reports the system's error.
    std::string program, error;
  } cases[] = {
      {"no-such-client.exe", "exec: \"no-such-client.exe\": executable file not found in $PATH"},
      {"/nonexistent/WinSCP.exe", "exec: \"/nonexistent/WinSCP.exe\": No such file or directory"},
  };
  for (const auto& c : cases) {
    cmd::ChildSpec launch;
    launch.program = c.program;
    auto child = cmd::ChildProcess::start(launch);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().message(), c.error);
  }
  // A file that is there but not executable is not run either.
  testsupport::writeFileText(dir_ / "plain.exe", "#!/bin/sh\nexit 0\n");
  cmd::ChildSpec plain;
  plain.program = "plain.exe";
  EXPECT_FALSE(cmd::ChildProcess::start(plain));
}

TEST_F(ChildProcessTest, TerminateEndsARunningProgramAndLeavesAnEndedOneAlone) {
  // exec replaces the shell with sleep, so the signal hits the sleeping process itself and no
  // grandchild is left running.
  script("sleeper.exe", "exec sleep 60\n");
  cmd::ChildSpec launch;
  launch.program = dir_ / "sleeper.exe";
  auto child = cmd::ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE((*child)->exited().waitFor(200ms));
  (*child)->terminate();
  ASSERT_TRUE((*child)->exited().waitFor(10s));
  // Death by a signal is reported as 128 plus the signal number, as shells do; SIGKILL is 9, which
  // gives 137.
  EXPECT_EQ((*child)->exitCode(), 128 + 9);
  (*child)->terminate();  // already reaped: nothing to signal
  EXPECT_EQ((*child)->exitCode(), 128 + 9);
}

}  // namespace
