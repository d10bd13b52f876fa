#include "cmd/master/console_input.h"

#include <poll.h>
#include <unistd.h>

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

base::Error ConsoleReader::fill(int stopFd) {
  for (;;) {
    if (stopFd >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Error::Sys(errno);
      }
      if (fds[1].revents != 0) return ErrReadStopped;
      if (fds[0].revents == 0) continue;
    }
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

base::Result<size_t> ConsoleReader::read(char* buf, size_t size) { return read(buf, size, -1); }

base::Result<size_t> ConsoleReader::read(char* buf, size_t size, int stopFd) {
  if (size == 0) return size_t{0};
  if (start_ == end_) {
    base::Error err = fill(stopFd);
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
