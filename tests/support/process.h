// Runs a program with arguments, environment changes and standard input, and collects its
// output and exit status. Header-only so every test folder can use it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The exit status of a waitpid status: the code, or 128 + signal when killed.
inline int exitStatusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// A started child process until it is reaped.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid = -1) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // waitpid with `flags`; true once the child is reaped (its status kept).
  bool reap(int flags) {
    int ws = 0;
    if (pid_ <= 0 || waitpid(pid_, &ws, flags) != pid_) return false;
    status_ = exitStatusOf(ws);
    pid_ = -1;
    return true;
  }

  // Waits at most `limit` for the child to end by itself; nullopt when it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      if (reap(WNOHANG)) break;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  int status() const { return status_; }

 private:
  pid_t pid_;
  int status_ = -1;
};

// What execve needs, all of it made before the fork: a forked child of a threaded process may
// only make async-signal-safe calls. Another thread may have held the allocator's lock at the
// fork, and a child that allocates (a vector of arguments, setenv) then waits on it for ever.
class ExecPlan {
 public:
  // `env` changes this process's environment for the child (std::nullopt removes a variable).
  ExecPlan(std::string program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env = {})
      : program_(std::move(program)) {
    strings_.push_back(program_);
    strings_.insert(strings_.end(), args.begin(), args.end());
    const size_t argc = strings_.size();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!env.contains(entry.substr(0, entry.find('=')))) strings_.push_back(entry);
    }
    for (const auto& [k, v] : env) {
      if (v) strings_.push_back(k + "=" + *v);
    }
    // Pointers last: the strings no longer move.
    for (size_t i = 0; i < strings_.size(); ++i) {
      (i < argc ? argv_ : envp_).push_back(strings_[i].data());
    }
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }

  // In the forked child: runs the program; never returns (status 127 when it cannot run).
  [[noreturn]] void exec() const {
    execve(program_.c_str(), argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  // The child's peak resident memory (ru_maxrss), in KiB; it includes this process's memory
  // at the fork.
  long maxRssKiB = 0;
  // Killed for running past ProcessOptions::limit.
  bool overLimit = false;
};

struct ProcessOptions {
  // Variables to set (a value of std::nullopt removes the variable).
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  // Standard input from this file instead of `input` (keeps big inputs out of this process,
  // whose memory a forked child counts until it runs the program).
  std::string inputFile;
  std::string cwd;
  // A hang guard: the child is killed when it runs longer (zero: no limit).
  std::chrono::milliseconds limit{0};
};

inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                                const ProcessOptions& opts = {}) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  const ExecPlan plan(program, args, opts.env);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int inFd = opts.inputFile.empty() ? in[0] : open(opts.inputFile.c_str(), O_RDONLY);
    if (inFd < 0) _exit(126);
    dup2(inFd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    plan.exec();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (opts.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  ProcessResult r;
  const auto killAt = std::chrono::steady_clock::now() + opts.limit;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    int wait = -1;
    if (opts.limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          killAt - std::chrono::steady_clock::now());
      if (left.count() <= 0 && !r.overLimit) {
        r.overLimit = true;
        kill(pid, SIGKILL);  // its pipes close, which ends this loop
      }
      wait = r.overLimit ? -1 : static_cast<int>(left.count()) + 1;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) fds[outIdx = n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[inIdx = n++] = {in[1], POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), wait) <= 0) continue;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& dst, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = read(fd, buf, sizeof buf);
      if (k <= 0)
        open = false;
      else
        dst.append(buf, static_cast<size_t>(k));
    };
    drain(outIdx, out[0], r.out, outOpen);
    drain(errIdx, err[0], r.err, errOpen);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = write(in[1], opts.input.data() + written, opts.input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      if (k < 0 || written == opts.input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  r.status = exitStatusOf(wstatus);
  r.maxRssKiB = usage.ru_maxrss;
  return r;
}

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/master-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFileText(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

inline void writeFileText(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path);
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    close(fd);
    throw std::runtime_error("write " + path);
  }
  close(fd);
}

}  // namespace testsupport
