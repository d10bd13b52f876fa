// "master connect" moving data: output that cannot be written ends the session with an error,
// output to a non-blocking descriptor waits for room, and console input reaches only the
// command it belongs to, also against Dropbear as the agent's SSH server (Dropbear, unlike
// sshd, does not keep input that arrives before the command request).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/sanitizer.h"
#include "support/standins.h"

namespace {

using testsupport::ProcessResult;

const std::string kConfirmed = " durch den Agent-Schlüssel bestätigt.\n";

class ConnectStreams : public testsupport::StandIns {
 protected:
  // Runs master from a shell that applies `redirect` to it; a hang ends after a generous
  // bound with status 124 instead of stalling the test.
  ProcessResult guarded(const std::vector<std::string>& args, const std::string& input,
                        const std::string& redirect = "") {
    std::vector<std::string> shArgs = {"-c", "exec /usr/bin/timeout 60 \"$0\" \"$@\" " + redirect,
                                       testsupport::kBinDir + "/master"};
    for (const auto& a : masterArgs(args)) shArgs.push_back(a);
    testsupport::ProcessOptions opts;
    opts.input = input;
    opts.env = masterEnv();
    return testsupport::runProcess("/bin/sh", shArgs, opts);
  }

  // Runs master with standard output a non-blocking pipe that is left unread for a while
  // after the first bytes, so that writes meet a full pipe. Returns the exit status and the
  // number of bytes read (-1 as the status when master had to be killed).
  std::pair<int, size_t> intoStalledNonBlockingPipe(const std::vector<std::string>& args,
                                                    const std::string& input) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return {-1, 0};
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      return {-1, 0};
    }
    ::close(in[1]);
    std::vector<std::string> argv = masterArgs(args);
    argv.insert(argv.begin(), testsupport::kBinDir + "/master");
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string errPath = dir_ / "nonblocking.err";
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      setenv("HOME", dir_.path().c_str(), 1);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    size_t got = 0;
    bool paused = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[65536];
    while (std::chrono::steady_clock::now() < limit) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (!paused) {
        paused = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    ::close(out[0]);
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == 0) {
      for (int i = 0; i < 250 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(20000);
      if (kill(pid, SIGKILL) == 0) {
        waitpid(pid, &st, 0);
        return {-1, got};
      }
    }
    return {testsupport::exitStatusOf(st), got};
  }
};

TEST_F(ConnectStreams, UnwritableOutputEndsTheSession) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  struct Case {
    std::string redirect, command, error;  // error: the end of standard error, when readable
  } cases[] = {
      {">/dev/full", "head -c 50000000 /dev/zero",
       kConfirmed + "Fehler: write /dev/stdout: No space left on device\n"},
      {"2>/dev/full", "head -c 50000000 /dev/zero >&2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    auto r = guarded({"connect", code, c.command}, "123456\n", c.redirect);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
  }
}

TEST_F(ConnectStreams, SlowOutputReaderHoldsTheAgentBack) {
  auto agent = startAgent();
  // 64 MiB of output into a pipe that is read only after a pause. The reader looks at
  // master's peak memory at the end of the pause, when master has been held up longest: the
  // SSH windows keep the agent from sending more than a few MiB ahead.
  const std::string script =
      "exec 3<&0; { \"$0\" \"$@\" <&3 & echo $! >\"$PIDFILE\"; wait; } | "
      "{ sleep 3; grep VmHWM /proc/$(cat \"$PIDFILE\")/status >&2; wc -c; }";
  std::vector<std::string> shArgs = {"-c", script, testsupport::kBinDir + "/master"};
  for (const auto& a : masterArgs({"connect", agent->field("code"), "head -c 67108864 /dev/zero"}))
    shArgs.push_back(a);
  testsupport::ProcessOptions opts;
  opts.input = "123456\n";
  opts.env = masterEnv();
  opts.env["PIDFILE"] = dir_ / "master.pid";
  auto r = testsupport::runProcess("/bin/sh", shArgs, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("67108864"), std::string::npos) << r.out;
  const size_t at = r.err.find("VmHWM:");
  ASSERT_NE(at, std::string::npos) << r.err;
  const long peakKiB = std::stol(r.err.substr(at + 6));
  EXPECT_LT(peakKiB, testsupport::memoryBoundKiB(48 * 1024)) << r.err;
}

TEST_F(ConnectStreams, NonBlockingOutputWaitsForRoom) {
  auto agent = startAgent();
  auto [status, bytes] = intoStalledNonBlockingPipe(
      {"connect", agent->field("code"), "head -c 4000000 /dev/zero"}, "123456\n");
  EXPECT_EQ(status, 0) << testsupport::readFileText(dir_ / "nonblocking.err");
  EXPECT_EQ(bytes, 4000000u);
}

// Dropbear's server behind the stand-in agent, which hands it each connection ("dropbear -i").
// Dropbear reads authorized keys only from the home directory in the password database, so it
// runs in a private mount namespace where a directory of the test is mounted over that home.
class ConnectToDropbear : public ConnectStreams {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root for the private mount namespace";
    for (const char* p : {"/usr/sbin/dropbear", "/usr/bin/dropbearconvert", "/usr/bin/unshare"}) {
      if (access(p, X_OK) != 0) GTEST_SKIP() << p << " missing (scripts/setup-deps)";
    }
    ConnectStreams::SetUp();
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // The stand-in agent announces the OpenSSH form of the key; Dropbear reads its own form.
    keygen("dropbear_host");
    auto conv = testsupport::runProcess(
        "/usr/bin/dropbearconvert",
        {"openssh", "dropbear", dir_ / "dropbear_host", dir_ / "dropbear_host.db"});
    ASSERT_EQ(conv.status, 0) << conv.err;
    const std::string home = dir_ / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home + "/.ssh").c_str(), 0700), 0);
    testsupport::writeFileText(home + "/.ssh/authorized_keys",
                               testsupport::readFileText(dir_ / "operator.pub"));
    // unshare makes the mount private to Dropbear; -s: keys only, -m: no message of the day in
    // the output. (Logging to standard error, -E, is refused in inetd mode.)
    testsupport::writeFileText(dir_ / "dropbear.sh",
                               "mount --bind \"$1\" \"$2\" && exec /usr/sbin/dropbear -i -s -m -r "
                               "\"$3\"\n");
    writeConfig(dir_ / "master.json", testsupport::readFileText(dir_ / "relay_host.pub"),
                pw->pw_name);
    agent_ = startAgent({"-hostkey", dir_ / "dropbear_host", "-inetd",
                         "/usr/bin/unshare -m /bin/sh " + (dir_ / "dropbear.sh") + " " + home +
                             " " + pw->pw_dir + " " + (dir_ / "dropbear_host.db")});
  }

  std::unique_ptr<testsupport::Child> agent_;
};

TEST_F(ConnectToDropbear, CommandWithoutInput) {
  const std::string code = agent_->field("code");
  // The end of input (right after the one-time code) must not reach Dropbear before the
  // command request; it did in most runs.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto r = guarded({"connect", code, "echo ok"}, "123456\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_TRUE(r.err.ends_with("Code " + code + kConfirmed)) << r.err;
  }
}

TEST_F(ConnectToDropbear, InputReachesTheCommandWhole) {
  std::string data(20 << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  testsupport::writeFileText(dir_ / "input.bin", data);
  auto local = testsupport::runProcess("/usr/bin/sha256sum", {dir_ / "input.bin"});
  ASSERT_EQ(local.status, 0);
  const std::string digest = local.out.substr(0, 64);

  auto r = guarded({"connect", agent_->field("code"), "sha256sum"}, "123456\n" + data);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, digest + "  -\n");
}

}  // namespace
