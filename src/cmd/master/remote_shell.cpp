#include "cmd/master/remote_shell.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/context.h"
#include "base/event.h"
#include "base/text.h"
#include "cmd/master/console_ops.h"
#include "cmd/master/interrupt.h"
#include "cmd/master/resize_watch.h"
#include "cmd/master/session_io.h"

namespace cmd {

const base::Error errInterrupted = base::Error::New("Verbindung unterbrochen");

namespace {

// Terminal modes of the pty request: ECHO (53) on, then TTY_OP_END.
constexpr std::array<uint8_t, 6> kTerminalModes = {53, 0, 0, 0, 1, 0};
constexpr uint32_t kPixelsPerCell = 8;

std::string terminalType() {
  const char* term = std::getenv("TERM");
  return term && *term ? std::string(term) : std::string("xterm-256color");
}

// Runs the registered clean-ups when the scope ends, the last registered first.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

int exitCode(const ssh::ExitStatus& exit) {
  if (exit.status) return static_cast<int>(*exit.status);
  return 128 + signalNumber(exit.signal);
}

std::chrono::seconds roundedSeconds(std::chrono::steady_clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  return std::chrono::seconds(static_cast<int64_t>(std::round(seconds)));
}

}  // namespace

int signalNumber(std::string_view name) {
  // The signals RFC 4254 names, with their Linux numbers.
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},
      {"FPE", 8},   {"KILL", 9},  {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},
      {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  };
  for (const auto& [n, number] : kSignals) {
    if (n == name) return number;
  }
  return 0;
}

term::Restore watchResize(std::shared_ptr<ssh::Session> session, term::Handle out,
                          term::WindowSize sent) {
  return watchResize([out] { return term::windowSize(out); },
                     [session](term::WindowSize size) {
                       session->windowChange(size.cols, size.rows, size.cols * kPixelsPerCell,
                                             size.rows * kPixelsPerCell);
                     },
                     sent);
}

term::Restore forwardInterrupts(std::shared_ptr<ssh::Session> session,
                                std::shared_ptr<const std::atomic<bool>> started) {
  auto route = std::make_shared<InterruptRoute>([session, started] {
    if (!started->load()) return;  // nothing runs yet that the key could interrupt
    const uint8_t interruptKey = 0x03;
    session->stdinStream().write(std::span(&interruptKey, 1));
  });
  return [route]() mutable { route.reset(); };
}

RunOutcome runSession(ssh::Connection& inner, const std::string& commandLine) {
  auto opened = inner.newSession();
  if (!opened) return {0, opened.error()};
  auto session = std::make_shared<ssh::Session>(std::move(*opened));
  Cleanups cleanups;
  cleanups.add([session] { session->close(); });

  const term::Handle in = term::inputHandle();
  const term::Handle out = term::outputHandle();
  auto commandRuns = std::make_shared<std::atomic<bool>>(false);
  if (term::isConsole(in) && term::isConsole(out)) {
    term::WindowSize size;  // 80 by 24 unless the console tells
    if (auto read = term::windowSize(out)) size = *read;
    if (base::Error err =
            session->requestPty(terminalType(), size.cols, size.rows, size.cols * kPixelsPerCell,
                                size.rows * kPixelsPerCell, kTerminalModes)) {
      return {0, err};
    }
    // Some consoles deliver Ctrl+C (and Ctrl+Break) as an event even in raw mode: it goes to
    // the remote side like the key and never ends the master.
    cleanups.add(forwardInterrupts(session, commandRuns));
    auto restoreInput = term::rawInput(in);
    if (!restoreInput) return {0, restoreInput.error()};
    cleanups.add(std::move(*restoreInput));
    cleanups.add(term::enableVT(out));
    cleanups.add(watchResize(session, out, size));
  }

  // Output may arrive as soon as the command runs; input waits for the request's answer, so
  // that neither input nor its end reaches the server before the command it belongs to.
  SessionIO io(session, ConsoleReader::shared());
  base::Error started = commandLine.empty() ? session->shell() : session->exec(commandLine);
  if (started) {
    session->close();  // lets the copying threads end
    return {0, started};
  }
  commandRuns->store(true);
  io.startInput();
  auto ended = session->wait();
  // The channel is closed or the connection is gone: what output remains is read to its end.
  io.drainOutput();
  // Output that could not be written closed the session; that failure is the outcome.
  if (base::Error err = io.outputError()) return {0, err};
  if (!ended) return {0, errInterrupted};
  return {exitCode(*ended), base::Error()};
}

Action shell(std::string commandLine) {
  return [commandLine = std::move(commandLine)](master::Link& link) -> RunOutcome {
    const auto start = std::chrono::steady_clock::now();
    const base::Context never = base::Context::background();
    for (;;) {
      auto inner = link.Await(never);
      if (!inner) {
        return {0, base::Error::Wrap(fmt::format("Verbindung zum Agent {} beendet: {}", link.Code(),
                                                 inner.error().message()),
                                     inner.error())};
      }
      RunOutcome out = runSession(**inner, commandLine);
      if (!commandLine.empty()) return out;
      if (base::is(out.err, errInterrupted)) {
        status(
            "Die Shell auf dem Zielsystem wurde dabei beendet – nach dem Wiederverbinden "
            "startet eine neue.");
        continue;
      }
      base::writeStderr(fmt::format(
          "\r\nVerbindung beendet nach {}.\n",
          base::durationText(roundedSeconds(std::chrono::steady_clock::now() - start))));
      return out;
    }
  };
}

}  // namespace cmd
