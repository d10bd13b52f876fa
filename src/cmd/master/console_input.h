// Line input from the console: one shared buffered reader of standard input (so that no
// buffered characters are lost between readers), the prompt used by every question, and the
// passphrase read without echo.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/master/console_io.h"

namespace cmd {

// The fixed end-of-input error of the console reader.
extern const base::Error ErrEndOfInput;  // "EOF"

// A stoppable read was stopped.
extern const base::Error ErrReadStopped;

// Longest line readLine accepts, line feed included: far more than any answer typed at a
// prompt, and a bound on what input without line ends can make it hold.
inline constexpr size_t kMaxLineLength = 16 * 1024;
// A line was longer than kMaxLineLength.
extern const base::Error ErrLineTooLong;

// The program's one buffered reader of standard input (4096-byte buffer).
class ConsoleReader {
 public:
  static ConsoleReader& shared();
  explicit ConsoleReader(int fd) : fd_(fd) {}

  // Reads up to and including the next line feed. At the end of input the characters read
  // so far come back without error; with none, ErrEndOfInput. A longer line than
  // kMaxLineLength fails with ErrLineTooLong (the rest of it stays unread).
  base::Result<std::string> readLine();
  // Reads whatever is buffered, or waits for at least one byte (0 at the end of input).
  base::Result<size_t> read(char* buf, size_t size);
  // Like read, but gives up with ErrReadStopped as soon as `stop` is signalled while
  // waiting, leaving unread input where it is.
  base::Result<size_t> read(char* buf, size_t size, StopHandle stop);
  // Puts back the last `n` bytes that read returned (none read since), so that input the
  // caller could not deliver is read again by the next reader.
  void unread(size_t n);

 private:
  base::Error fill(StopHandle stop = kNoStop);
  int fd_;
  char buf_[32 * 1024];  // one SSH data packet's worth: piped input goes out in few, full packets
  size_t start_ = 0, end_ = 0;
};

// Writes `question` to standard error and returns the next line without surrounding white
// space.
base::Result<std::string> prompt(std::string_view question);
base::Result<std::string> prompt(ConsoleReader& reader, std::string_view question);

}  // namespace cmd
