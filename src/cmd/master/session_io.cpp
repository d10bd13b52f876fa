#include "cmd/master/session_io.h"

#include <array>
#include <span>

namespace cmd {

SessionIO::SessionIO(std::shared_ptr<ssh::Session> session, ConsoleReader& console)
    : session_(std::move(session)), console_(console) {
  output_ = std::thread([this] { copyOutput(session_->stdoutStream(), 1, "/dev/stdout"); });
  errors_ = std::thread([this] { copyOutput(session_->stderrStream(), 2, "/dev/stderr"); });
}

SessionIO::~SessionIO() {
  stopInput();
  drainOutput();
}

void SessionIO::startInput() {
  if (input_.joinable() || !wake_.ok()) return;
  input_ = std::thread([this] { copyInput(); });
}

// Output goes out as it arrives, never held back, also when standard output is a pipe.
void SessionIO::copyOutput(ssh::Stream& from, int fd, const char* name) {
  std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) return;
    if (base::Error err = consoleio::writeOutput(fd, name, std::span(buf.data(), *n))) {
      {
        std::lock_guard lock(mu_);
        if (!outputError_) outputError_ = err;
      }
      session_->close();
      return;
    }
  }
}

base::Error SessionIO::outputError() const {
  std::lock_guard lock(mu_);
  return outputError_;
}

void SessionIO::copyInput() {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = console_.read(buf.data(), buf.size(), wake_.handle());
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
  wake_.signal();
  input_.join();
}

void SessionIO::drainOutput() {
  if (output_.joinable()) output_.join();
  if (errors_.joinable()) errors_.join();
}

}  // namespace cmd
