// The fixture of the wine tests: the stand-in relay and agents on loopback (support/standins.h)
// and master.exe under wine with a configuration that master.exe wrote itself (Windows paths),
// run either with piped standard streams or on a pseudo-terminal, the way an operator runs it
// in a terminal window. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"
#include "support/standins.h"
#include "support/wine.h"

namespace testsupport {

inline const std::string kWindowsExe = MASTER_WINDOWS_EXE;

// A program on a pseudo-terminal whose console wine draws: wine's console writes the screen
// with escape sequences (the cursor hidden while drawing, blanks at the end of a line as a
// cursor move, the rest of a line erased), so what the test reads is the text without them.
class WineConsoleRun {
 public:
  WineConsoleRun(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env, unsigned short cols,
                 unsigned short rows)
      : pty_(program, args, env, cols, rows) {}

  // Types once wine's console has taken the terminal out of line mode, which it does when
  // the program first reads the console: typed earlier, the terminal itself would echo and
  // turn Enter into a line feed. (Only the first time: after the program ends the terminal is
  // back in line mode.)
  void type(const std::string& text) {
    for (int i = 0; i < 500 && !sawRaw_; ++i) {
      sawRaw_ = !pty_.canonical();
      if (!sawRaw_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pty_.type(text);
  }

  // The text shown so far.
  std::string output() { return screenText(pty_.output()); }

  // Waits until `needle` shows up after the position of the last successful wait.
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string text = output();
      const size_t at = text.find(needle, mark_);
      if (at != std::string::npos) {
        mark_ = at + needle.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return pty_.wait(limit);
  }

  // `raw` without CSI escape sequences; a cursor move forward ("ESC [ n C") becomes n blanks.
  static std::string screenText(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\x1b' || i + 1 >= raw.size() || raw[i + 1] != '[') {
        out += raw[i];
        continue;
      }
      size_t j = i + 2;
      while (j < raw.size() && (raw[j] < 0x40 || raw[j] > 0x7E)) ++j;
      if (j >= raw.size()) break;  // incomplete: the rest comes later
      if (raw[j] == 'C') {
        const std::string count = raw.substr(i + 2, j - i - 2);
        out.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
      i = j;
    }
    return out;
  }

 private:
  PtyProcess pty_;
  size_t mark_ = 0;
  bool sawRaw_ = false;
};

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
  // "exit=N". Wine's console process puts the terminal back when it ends, which may be a moment
  // after the program's own end, so the shell gives it up to 3 seconds. The shell survives Ctrl+C
  // typed into the terminal (its trap is reset for the programs it starts). The default width keeps
  // wine from wrapping the longest question.
  std::unique_ptr<WineConsoleRun> onConsole(
      const std::vector<std::string>& args,
      std::map<std::string, std::optional<std::string>> env = {},
      const std::string& program = kWindowsExe, unsigned short cols = 200,
      unsigned short rows = 50) {
    WinePrefix& prefix = WinePrefix::shared();
    prefix.start();
    std::vector<std::string> shArgs = {
        "-c",
        "trap : INT; stty -g >\"$MODES.before\"; \"$0\" \"$@\"; s=$?; i=0; "
        "while [ $i -lt 30 ] && [ \"$(stty -g)\" != \"$(cat \"$MODES.before\")\" ]; do "
        "sleep 0.1; i=$((i+1)); done; stty -g >\"$MODES.after\"; echo \"exit=$s\"",
        kWine,
        program,
        "-config",
        winConfig()};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    auto e = prefix.env();
    e["TZ"] = "UTC";
    e["TERM"] = "xterm-256color";
    e["LANG"] = "C.UTF-8";
    e["MODES"] = dir_ / "modes";
    for (auto& [k, v] : env) e[k] = v;
    return std::make_unique<WineConsoleRun>("/bin/sh", shArgs, e, cols, rows);
  }

  void expectModesRestored() {
    const std::string before = readFileText(dir_ / "modes.before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(readFileText(dir_ / "modes.after"), before);
  }

  // Types `line` until `needle` shows up: a remote shell may drop what was typed while it was
  // busy (after an interrupt, or before it runs).
  static bool typeUntil(WineConsoleRun& p, const std::string& line, const std::string& needle) {
    for (int i = 0; i < 40; ++i) {
      p.type(line);
      if (p.waitFor(needle, std::chrono::milliseconds(500))) return true;
    }
    return false;
  }
};

}  // namespace testsupport
