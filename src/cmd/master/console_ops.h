// Console operations shared by the commands: the cleaning of texts for the console, the
// time-stamped status line and the bounded closing of what a command opened.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cmd {

// Longest text consoleText passes on, in characters.
inline constexpr size_t kMaxConsoleText = 2000;

// `text` as it may reach the terminal: texts such as error messages can carry what the relay
// or an agent sent, so only printable characters are kept (the listings' cleaning; line ends
// and escape sequences go), at most kMaxConsoleText of them, with "…" when cut.
std::string consoleText(std::string_view text);

// "\r\n[hh:mm:ss] message\r\n" on standard error, in one write, `message` cleaned by
// consoleText.
void status(std::string_view message);

// Something with a close operation; errors of closing are ignored by closeAll.
using Closer = std::function<void()>;
// Closes each in order on a thread of its own and waits at most `limit` for all of them; a
// close that hangs longer goes on in the background.
void closeAll(std::vector<Closer> closers,
              std::chrono::nanoseconds limit = std::chrono::seconds(3));

// Runs closeAll on its closers when the scope ends, however it ends (also by an exception).
class CloseAtExit {
 public:
  explicit CloseAtExit(std::vector<Closer> closers) : closers_(std::move(closers)) {}
  ~CloseAtExit() { closeAll(std::move(closers_)); }
  CloseAtExit(const CloseAtExit&) = delete;
  CloseAtExit& operator=(const CloseAtExit&) = delete;

 private:
  std::vector<Closer> closers_;
};

}  // namespace cmd
