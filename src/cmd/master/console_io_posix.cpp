#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/master/console_io.h"

namespace cmd {

StopSignal::StopSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  handle_ = fds[0];
  other_ = fds[1];
}

StopSignal::~StopSignal() {
  if (handle_ != kNoStop) ::close(static_cast<int>(handle_));
  if (other_ != kNoStop) ::close(static_cast<int>(other_));
}

void StopSignal::signal() {
  const char byte = 1;
  while (::write(static_cast<int>(other_), &byte, 1) < 0 && errno == EINTR) {
  }
}

namespace consoleio {

base::Result<bool> waitInput(int fd, StopHandle stop) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {static_cast<int>(stop), POLLIN, 0}};
    if (::poll(fds, stop == kNoStop ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::Sys(errno);
    }
    if (stop != kNoStop && fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

base::Result<size_t> readInput(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return base::Error::Path("read", "/dev/stdin", errno);
  }
}

base::Error writeOutput(int fd, const char* name, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::Path("write", name, errno);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return base::Error::Path("poll", name, errno);
  }
  return base::Error();
}

}  // namespace consoleio
}  // namespace cmd
