#include "cmd/master/session_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "base/console.h"

namespace cmd {

namespace {

// Output goes out as it arrives, never held back, also when standard output is a pipe.
void copyOutput(ssh::Stream& from, int fd) {
  std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) return;
    if (!base::writeAll(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) {
      return;
    }
  }
}

}  // namespace

SessionIO::SessionIO(std::shared_ptr<ssh::Session> session, ConsoleReader& console)
    : session_(std::move(session)), console_(console) {
  if (::pipe2(wake_, O_CLOEXEC) == 0) input_ = std::thread([this] { copyInput(); });
  output_ = std::thread([this] { copyOutput(session_->stdoutStream(), 1); });
  errors_ = std::thread([this] { copyOutput(session_->stderrStream(), 2); });
}

SessionIO::~SessionIO() {
  stopInput();
  drainOutput();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void SessionIO::copyInput() {
  std::array<char, 4096> buf;
  for (;;) {
    auto n = console_.read(buf.data(), buf.size(), wake_[0]);
    if (!n) return;  // stopped, or the console failed
    if (*n == 0) {
      session_->stdinStream().closeWrite();
      return;
    }
    auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), *n);
    if (session_->stdinStream().write(data)) {
      // The session is gone: what it did not take stays for whoever reads the console next.
      console_.unread(*n);
      return;
    }
  }
}

void SessionIO::stopInput() {
  if (!input_.joinable()) return;
  char wake = 1;
  while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  input_.join();
}

void SessionIO::drainOutput() {
  if (output_.joinable()) output_.join();
  if (errors_.joinable()) errors_.join();
}

}  // namespace cmd
