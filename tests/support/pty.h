// A program run on a pseudo-terminal, as an operator would run it in a terminal window: the
// test types into it, reads what it shows, and resizes the window. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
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

namespace testsupport {

class PtyProcess {
 public:
  PtyProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env, unsigned short cols = 80,
             unsigned short rows = 24) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
      for (const auto& [k, v] : env) {
        if (v) {
          setenv(k.c_str(), v->c_str(), 1);
        } else {
          unsetenv(k.c_str());
        }
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    reader_ = std::thread([this] { readAll(); });
  }

  ~PtyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap(0);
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

  void resize(unsigned short cols, unsigned short rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ioctl(fd_, TIOCSWINSZ, &ws);
  }

  // The exit status (128 + signal when killed), or nullopt while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      if (reap(WNOHANG)) break;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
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

  bool reap(int flags) {
    int ws = 0;
    if (waitpid(pid_, &ws, flags) != pid_) return false;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    pid_ = -1;
    return true;
  }

  std::atomic<bool> stop_ = false;
  int fd_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  size_t mark_ = 0;
};

}  // namespace testsupport
