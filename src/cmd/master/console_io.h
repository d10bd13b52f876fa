// The platform side of console input and output for the shared reader and the session
// copying: waiting for input together with a stop signal, reading, and writing remote output.
// console_io_posix.cpp uses poll() and a pipe; console_io_windows.cpp waits on the console
// handle (or a reader thread for pipes) together with an event.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace cmd {

// What a stoppable read also waits for: on POSIX a descriptor that becomes readable, on
// Windows an event handle that becomes signalled. kNoStop waits for input alone.
using StopHandle = std::intptr_t;
inline constexpr StopHandle kNoStop = -1;

// An owned stop signal for StopHandle waits.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  bool ok() const { return handle_ != kNoStop; }
  StopHandle handle() const { return handle_; }
  // Signals it for good.
  void signal();

 private:
  StopHandle handle_ = kNoStop;
  StopHandle other_ = kNoStop;  // the pipe's write end on POSIX
};

namespace consoleio {

// Waits until input descriptor `fd` has something to read (or its end) or `stop` is
// signalled: true for input, false for stopped.
base::Result<bool> waitInput(int fd, StopHandle stop);
// Reads up to `size` bytes; 0 at the end of input.
base::Result<size_t> readInput(int fd, char* buf, size_t size);
// Writes all of `data` to output descriptor `fd` (1 or 2), waiting while a non-blocking
// one is full; `name` names it in errors.
base::Error writeOutput(int fd, const char* name, std::span<const uint8_t> data);

}  // namespace consoleio
}  // namespace cmd
