#include "cmd/master/console_ops.h"

#include <fmt/format.h>

#include <thread>

#include "base/console.h"
#include "base/event.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "proto/text.h"

namespace cmd {

std::string consoleText(std::string_view text) {
  std::string clean = proto::CleanText(text, kMaxConsoleText + 1);
  if (base::runeCount(clean) <= kMaxConsoleText) return clean;
  return proto::CleanText(clean, kMaxConsoleText - 1) + "\u2026";
}

void status(std::string_view message) {
  base::writeStderr(fmt::format("\r\n[{}] {}\r\n",
                                base::clockSecondsForm(std::chrono::system_clock::now()),
                                consoleText(message)));
}

void closeAll(std::vector<Closer> closers, std::chrono::nanoseconds limit) {
  base::Event finished;
  // Detached on purpose: a close that hangs past the limit must not hold the caller, and the
  // process may end before it finishes.
  std::thread([closers = std::move(closers), finished] {
    for (const auto& close : closers) {
      if (close) close();
    }
    finished.signal();
  }).detach();
  finished.waitFor(limit);
}

}  // namespace cmd
