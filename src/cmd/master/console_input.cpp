#include "cmd/master/console_input.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"

namespace cmd {

const base::Error ErrEndOfInput = base::Error::New("EOF");
const base::Error ErrReadStopped = base::Error::New("console read stopped");
const base::Error ErrLineTooLong = base::Error::New(
    fmt::format("Eingabezeile zu lang (mehr als {} Bytes ohne Zeilenende)", kMaxLineLength));

ConsoleReader& ConsoleReader::shared() {
  static ConsoleReader* reader = new ConsoleReader(0);  // lives as long as the process
  return *reader;
}

base::Error ConsoleReader::fill(StopHandle stop) {
  if (stop != kNoStop) {
    auto ready = consoleio::waitInput(fd_, stop);
    if (!ready) return ready.error();
    if (!*ready) return ErrReadStopped;
  }
  auto n = consoleio::readInput(fd_, buf_, sizeof buf_);
  if (!n) return n.error();
  if (*n == 0) return ErrEndOfInput;
  start_ = 0;
  end_ = *n;
  return base::Error();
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
    // Only as much as still fits in a line is looked at and taken.
    size_t stop = std::min(end_, start_ + (kMaxLineLength - line.size()));
    for (size_t i = start_; i < stop; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_ + start_, i + 1 - start_);
        start_ = i + 1;
        return line;
      }
    }
    line.append(buf_ + start_, stop - start_);
    start_ = stop;
    if (line.size() == kMaxLineLength) return ErrLineTooLong;
  }
}

base::Result<size_t> ConsoleReader::read(char* buf, size_t size) {
  return read(buf, size, kNoStop);
}

base::Result<size_t> ConsoleReader::read(char* buf, size_t size, StopHandle stop) {
  if (size == 0) return size_t{0};
  if (start_ == end_) {
    base::Error err = fill(stop);
    if (base::is(err, ErrEndOfInput)) return size_t{0};
    if (err) return err;
  }
  size_t n = std::min(size, end_ - start_);
  std::copy(buf_ + start_, buf_ + start_ + n, buf);
  start_ += n;
  return n;
}

void ConsoleReader::unread(size_t n) { start_ -= std::min(n, start_); }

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
