#include "cmd/master/console_input.h"

#include <unistd.h>

#include <cerrno>

#include "base/console.h"
#include "base/text.h"

namespace cmd {

const base::Error ErrEndOfInput = base::Error::New("EOF");

ConsoleReader& ConsoleReader::shared() {
  static ConsoleReader* reader = new ConsoleReader(0);  // lives as long as the process
  return *reader;
}

base::Error ConsoleReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Path("read", "/dev/stdin", errno);
    }
    if (n == 0) return ErrEndOfInput;
    start_ = 0;
    end_ = static_cast<size_t>(n);
    return base::Error();
  }
}

base::Result<std::string> ConsoleReader::readLine() {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      if (base::Error err = fill()) {
        if (!line.empty()) return line;
        return err;
      }
    }
    for (size_t i = start_; i < end_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_ + start_, i + 1 - start_);
        start_ = i + 1;
        return line;
      }
    }
    line.append(buf_ + start_, end_ - start_);
    start_ = end_;
  }
}

base::Result<size_t> ConsoleReader::read(char* buf, size_t size) {
  if (size == 0) return size_t{0};
  if (start_ == end_) {
    base::Error err = fill();
    if (base::is(err, ErrEndOfInput)) return size_t{0};
    if (err) return err;
  }
  size_t n = std::min(size, end_ - start_);
  std::copy(buf_ + start_, buf_ + start_ + n, buf);
  start_ += n;
  return n;
}

base::Result<std::string> prompt(ConsoleReader& reader, std::string_view question) {
  base::writeStderr(question);
  auto line = reader.readLine();
  if (!line) return line.error();
  return base::trimSpace(*line);
}

base::Result<std::string> prompt(std::string_view question) {
  return prompt(ConsoleReader::shared(), question);
}

}  // namespace cmd
