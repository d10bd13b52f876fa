// Console operations shared by the commands: the time-stamped status line and the bounded
// closing of what a command opened.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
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

}  // namespace cmd
