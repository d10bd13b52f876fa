// A program run on a pseudo-terminal, as an operator would run it in a terminal window: the
// test types into it, reads what it shows, and resizes the window. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testsupport {

class PtyProcess {
 public:
  PtyProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env, unsigned short cols = 80,
             unsigned short rows = 24) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    const ExecPlan plan(program, args, env);
    pid_t pid = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
      plan.exec();
    }
    proc_ = ChildProcess(pid);
    reader_ = std::thread([this] { readAll(); });
  }

  ~PtyProcess() {
    if (proc_.running()) {
      kill(proc_.pid(), SIGKILL);
      proc_.reap(0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void type(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Waits until `needle` shows up after the position of the last successful wait; returns
  // whether it did within `limit`.
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    bool found = changed_.wait_for(
        lock, limit, [&] { return output_.find(needle, mark_) != std::string::npos; });
    if (found) mark_ = output_.find(needle, mark_) + needle.size();
    return found;
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  // Whether the terminal is in canonical (line) mode, as the program on it last set it.
  bool canonical() {
    termios t{};
    return tcgetattr(fd_, &t) == 0 && (t.c_lflag & ICANON) != 0;
  }

  void resize(unsigned short cols, unsigned short rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ioctl(fd_, TIOCSWINSZ, &ws);
  }

  // The exit status (128 + signal when killed), or nullopt while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return proc_.waitExit(limit);
  }

 private:
  void readAll() {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) < 0) return;
      if (stop_) return;
      if (p.revents == 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // EIO once the terminal has no process left
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }

  std::atomic<bool> stop_ = false;
  int fd_ = -1;
  ChildProcess proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  size_t mark_ = 0;
};

}  // namespace testsupport
