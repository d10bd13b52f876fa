// A program started in the background for the length of a test: its standard error goes to
// a log file, and start() waits until it announced itself with a "ready ..." line on
// standard output. The destructor ends it (SIGTERM, then SIGKILL). Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testsupport {

class Child {
 public:
  // Starts `program`; fails (throws) when it exits or stays silent for `limit` before its
  // ready line. `logPath` receives standard error.
  static std::unique_ptr<Child> start(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::string& logPath,
                                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    int out[2];
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) throw std::runtime_error("open " + logPath);
    const ExecPlan plan(program, args);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(logFd, 2);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      plan.exec();
    }
    close(out[1]);
    close(logFd);
    std::unique_ptr<Child> c(new Child(pid, out[0], logPath));
    c->waitReady(limit);
    return c;
  }

  ~Child() {
    stop();
    if (outFd_ >= 0) close(outFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& readyLine() const { return ready_; }
  // The value of "name=VALUE" in the ready line; empty when absent.
  std::string field(const std::string& name) const {
    std::istringstream in(ready_);
    std::string word;
    while (in >> word) {
      if (word.rfind(name + "=", 0) == 0) return word.substr(name.size() + 1);
    }
    return "";
  }
  int intField(const std::string& name) const { return std::stoi(field(name)); }
  std::string log() const { return readFileText(logPath_); }
  pid_t pid() const { return proc_.pid(); }

  // Ends the program and returns its exit status (128 + signal when killed).
  int stop() {
    if (!proc_.running()) return proc_.status();
    kill(proc_.pid(), SIGTERM);
    if (auto status = proc_.waitExit(std::chrono::milliseconds(2500))) return *status;
    kill(proc_.pid(), SIGKILL);
    proc_.reap(0);
    return proc_.status();
  }

  // Waits for the program to end by itself, at most `limit`; nullopt when it still runs.
  std::optional<int> waitExit(std::chrono::seconds limit) { return proc_.waitExit(limit); }

 private:
  Child(pid_t pid, int outFd, std::string logPath)
      : proc_(pid), outFd_(outFd), logPath_(std::move(logPath)) {}

  void waitReady(std::chrono::seconds limit) {
    std::string buf;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.rfind("ready", 0) == 0) {
          ready_ = line;
          return;
        }
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{outFd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = read(outFd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    stop();
    throw std::runtime_error("no ready line; log:\n" + log());
  }

  ChildProcess proc_;
  int outFd_;
  std::string logPath_;
  std::string ready_;
};

}  // namespace testsupport
