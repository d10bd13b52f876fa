// The fixture of the wine tests: the stand-in relay and agents on loopback (support/standins.h)
// and master.exe under wine with a configuration that master.exe wrote itself (Windows paths),
// run either with piped standard streams or on a pseudo-terminal, the way an operator runs it
// in a terminal window. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/pty.h"
#include "support/standins.h"
#include "support/wine.h"

namespace testsupport {

inline const std::string kWindowsExe = MASTER_WINDOWS_EXE;

class WineStandIns : public StandIns {
 protected:
  void SetUp() override {
    StandIns::SetUp();
    if (HasFatalFailure()) return;
    // The configuration for master.exe, written by master.exe with Windows paths.
    auto r = exe({"-config", winConfig(), "init", "-force", "-relay", relayAddr_, "-relay-key",
                  readFileText(dir_ / "relay_host.pub"), "-key", winPath(dir_ / "operator"),
                  "-user", "tech"},
                 "", "");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string winConfig() const { return winPath(dir_ / "win.json"); }

  // master.exe with the Windows configuration unless `config` names another ("" for none).
  ProcessResult exe(std::vector<std::string> args, const std::string& input,
                    std::optional<std::string> config = std::nullopt) {
    const std::string c = config ? *config : winConfig();
    if (!c.empty()) args.insert(args.begin(), {"-config", c});
    return runWine(kWindowsExe, args, input);
  }

  // `program` (master.exe unless told otherwise) under wine on a pseudo-terminal of
  // `cols` x `rows`, with the Windows configuration, inside a shell that records the terminal
  // modes before and after (modes.before, modes.after) and prints the exit status as
  // "exit=N". The shell survives Ctrl+C typed into the terminal (its trap is reset for the
  // programs it starts).
  std::unique_ptr<PtyProcess> onConsole(const std::vector<std::string>& args,
                                        std::map<std::string, std::optional<std::string>> env = {},
                                        const std::string& program = kWindowsExe,
                                        unsigned short cols = 100, unsigned short rows = 30) {
    WinePrefix& prefix = WinePrefix::shared();
    prefix.start();
    std::vector<std::string> shArgs = {
        "-c",
        "trap : INT; stty -g >\"$MODES.before\"; \"$0\" \"$@\"; s=$?; "
        "stty -g >\"$MODES.after\"; echo \"exit=$s\"",
        kWine,
        program,
        "-config",
        winConfig()};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    auto e = prefix.env();
    e["TZ"] = "UTC";
    e["TERM"] = "xterm-256color";
    e["MODES"] = dir_ / "modes";
    for (auto& [k, v] : env) e[k] = v;
    return std::make_unique<PtyProcess>("/bin/sh", shArgs, e, cols, rows);
  }

  void expectModesRestored() {
    const std::string before = readFileText(dir_ / "modes.before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(readFileText(dir_ / "modes.after"), before);
  }

  // Types `line` until `needle` shows up: a remote shell may drop what was typed while it was
  // busy (after an interrupt, or before it runs).
  static bool typeUntil(PtyProcess& p, const std::string& line, const std::string& needle) {
    for (int i = 0; i < 40; ++i) {
      p.type(line);
      if (p.waitFor(needle, std::chrono::milliseconds(500))) return true;
    }
    return false;
  }
};

}  // namespace testsupport
