// Runs the Windows build of master (master.exe) under wine for the end-to-end tests of the
// Windows build: one private wine prefix per test program, made on first use and kept warm by
// a persistent wineserver, removed at the end. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

inline const std::string kWine = "/usr/lib/wine/wine64";
inline const std::string kWineServer = "/usr/lib/wine/wineserver";

// The Windows form of a path on the Linux side: wine maps drive Z: to "/".
inline std::string winPath(const std::string& unixPath) {
  std::string out = "Z:";
  for (char c : unixPath) out += c == '/' ? '\\' : c;
  return out;
}

class WinePrefix {
 public:
  static WinePrefix& shared() {
    // Its server is stopped by the test environment below; the folder (about 700 MB) goes at
    // exit.
    static WinePrefix prefix;
    return prefix;
  }

  const std::string& path() const { return dir_.path(); }

  std::map<std::string, std::optional<std::string>> env() const {
    // No display, no debug channels, and no offer to install Mono or Gecko while the prefix
    // is made.
    return {{"WINEPREFIX", dir_.path()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // The roaming AppData folder of the prefix's user on the Linux side.
  std::string roamingAppData() const {
    // Wine names the profile after the Unix account.
    const passwd* pw = getpwuid(getuid());
    const std::string name = pw ? pw->pw_name : "root";
    return dir_.path() + "/drive_c/users/" + name + "/AppData/Roaming";
  }

  // Makes the prefix (wineboot) and starts a wineserver that stays until stop().
  void start() {
    if (started_) return;
    started_ = true;
    // The server first, so that wineboot and every later run use it instead of starting
    // (and ending) one of their own.
    const ExecPlan plan(kWineServer, {"-p", "-f"}, env());
    server_ = fork();
    if (server_ == 0) plan.exec();
    ProcessOptions opts;
    opts.env = env();
    opts.limit = std::chrono::minutes(3);
    // wineboot leaves the prefix's service processes running under the server, holding its
    // output: it writes to a file, not to a pipe that would then never end.
    auto boot = runProcess(
        "/bin/sh",
        {"-c", "exec \"$0\" wineboot --init >\"$1\" 2>&1", kWine, dir_.path() + "/wineboot.log"},
        opts);
    ASSERT_EQ(boot.status, 0) << readFileText(dir_.path() + "/wineboot.log");
  }

  void stop() {
    if (!started_) return;
    ProcessOptions opts;
    opts.env = env();
    runProcess(kWineServer, {"-k"}, opts);
    if (server_ > 0) waitpid(server_, nullptr, 0);
    started_ = false;
  }

 private:
  TempDir dir_;
  bool started_ = false;
  pid_t server_ = -1;
};

// Stops the shared wineserver after the last test.
class WineEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { WinePrefix::shared().stop(); }
};

// Runs master.exe with `args` and standard input `input` in the shared prefix.
inline ProcessResult runWine(const std::string& exe, const std::vector<std::string>& args,
                             const std::string& input,
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
  WinePrefix& prefix = WinePrefix::shared();
  prefix.start();
  ProcessOptions opts;
  opts.input = input;
  opts.env = prefix.env();
  opts.env["TZ"] = "UTC";
  for (const auto& [k, v] : env) opts.env[k] = v;
  opts.limit = std::chrono::minutes(2);
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  return runProcess(kWine, all, opts);
}

}  // namespace testsupport
