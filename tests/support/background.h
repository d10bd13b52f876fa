// A program running in the background of a test with its standard input on a pipe the test
// writes to (or closes), and standard output and error collected into files the test can
// watch. The destructor kills what still runs. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testsupport {

class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& outPath, const std::string& errPath)
      : outPath_(outPath), errPath_(errPath) {
    int in[2];
    if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) throw std::runtime_error("open output files");
    const ExecPlan plan(program, args, env);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(err, 2);
      plan.exec();
    }
    close(in[0]);
    close(out);
    close(err);
    input_ = in[1];
    signal(SIGPIPE, SIG_IGN);
    proc_ = ChildProcess(pid);
  }

  ~BackgroundProcess() {
    closeInput();
    if (proc_.running()) {
      kill(proc_.pid(), SIGKILL);
      proc_.reap(0);
    }
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  void type(const std::string& text) {
    if (input_ >= 0 && write(input_, text.data(), text.size()) < 0) closeInput();
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  void signalProcess(int sig) {
    if (proc_.running()) kill(proc_.pid(), sig);
  }
  pid_t pid() const { return proc_.pid(); }

  std::string out() const { return readFileText(outPath_); }
  std::string err() const { return readFileText(errPath_); }

  // Waits until standard error holds `needle` (at most `limit`).
  bool waitForErr(const std::string& needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (err().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return err().find(needle) != std::string::npos;
  }

  // The exit status once the program ended by itself within `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return proc_.waitExit(limit);
  }

 private:
  std::string outPath_, errPath_;
  int input_ = -1;
  ChildProcess proc_;
};

}  // namespace testsupport
