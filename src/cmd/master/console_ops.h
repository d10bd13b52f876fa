// Console operations shared by the commands: the time-stamped status line and the bounded
// closing of what a command opened.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace cmd {

// "\r\n[hh:mm:ss] message\r\n" on standard error, in one write.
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
