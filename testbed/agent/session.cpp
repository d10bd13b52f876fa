/*
 * Runs a child process for an SSH session channel and connects the two. The caller's thread takes
 * the channel's requests one by one: pty-req and env are stored, then shell, exec or subsystem
 * starts the child with them. From there two threads work beside the request loop: one copies
 * channel input to the child, the other has the output copied back, reaps the child and reports
 * how it ended. When no more requests come, the child is stopped, both threads are joined and the
 * descriptors are closed.
 */
#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../common/util.h"
#include "child_signals.h"
#include "ssh/session.h"
#include "ssh/wire.h"

namespace agent {

namespace {

void log(const std::string& text) { testbed::logLine("agent", text); }

// Signal names as SSH writes them (RFC 4254 section 6.10), without "SIG".
constexpr std::pair<int, std::string_view> kSignals[] = {
    {SIGABRT, "ABRT"}, {SIGALRM, "ALRM"}, {SIGFPE, "FPE"},   {SIGHUP, "HUP"},   {SIGILL, "ILL"},
    {SIGINT, "INT"},   {SIGKILL, "KILL"}, {SIGPIPE, "PIPE"}, {SIGQUIT, "QUIT"}, {SIGSEGV, "SEGV"},
    {SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
};

std::string signalName(int sig) {
  for (auto [n, name] : kSignals) {
    if (n == sig) return std::string(name);
  }
  return fmt::format("SIG{}", sig);
}

int signalNumber(std::string_view name) {
  for (auto [n, s] : kSignals) {
    if (s == name) return n;
  }
  return 0;
}

struct Pty {
  std::string term;
  winsize size{};
};

// Writes all of `data` to a descriptor; false when the reader is gone.
bool writeAll(int fd, const uint8_t* data, size_t n) {
  // A write may take only part: of 10 bytes, a write of 4 leaves n at 6 and data 4 further on. A
  // vanished reader shows up as an error here only because main ignores SIGPIPE.
  while (n > 0) {
    ssize_t k = ::write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The object must live until run returns, since both threads use its members. pid_ below zero
// means nothing has been started; it is set once and never reset, so a second start is refused
// even after the child has exited.
class ChildSession {
 public:
  ChildSession(ssh::Channel ch, const SessionOptions& opts) : ch_(std::move(ch)), opts_(opts) {}

  void run() {
    for (;;) {
      auto req = ch_.acceptRequest();
      if (!req) break;
      handle(*req);
    }
    // The order matters: stopping the child lets finish return from waitpid, the channel is closed
    // before waiting for copyInput, which may be blocked reading from it, and the descriptors go
    // last, when no thread uses them.
    stopChild();
    if (finisher_.joinable()) finisher_.join();
    ch_.close();
    if (input_.joinable()) input_.join();
    for (int fd : {ptyFd_, inFd_, outFd_, errFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void handle(ssh::IncomingChannelRequest& req) {
    ssh::Reader r(req.payload());
    const std::string& type = req.type();
    if (type == "pty-req") {
      Pty p;
      uint32_t cols = 0, rows = 0, wpx = 0, hpx = 0;
      std::string modes;
      bool ok = r.string(p.term) && r.u32(cols) && r.u32(rows) && r.u32(wpx) && r.u32(hpx) &&
                r.string(modes);
      // The request carries columns before rows, while winsize has rows first: 80 and 24 on the
      // wire become {24, 80}. The modes string is parsed but not applied.
      p.size = {static_cast<unsigned short>(rows), static_cast<unsigned short>(cols),
                static_cast<unsigned short>(wpx), static_cast<unsigned short>(hpx)};
      if (ok && pid_ < 0) pty_ = p;
      req.reply(ok && pid_ < 0);
    } else if (type == "env") {
      std::string name, value;
      bool ok = r.string(name) && r.string(value) && !name.empty() &&
                name.find('=') == std::string::npos && pid_ < 0;
      if (ok) env_.emplace_back(name, value);
      req.reply(ok);
    } else if (type == "shell") {
      replyAndRun(req, start({"/bin/sh"}, pty_.has_value()));
    } else if (type == "exec") {
      std::string cmd;
      replyAndRun(req, r.string(cmd) && start({"/bin/sh", "-c", cmd}, pty_.has_value()));
    } else if (type == "subsystem") {
      std::string name;
      replyAndRun(req, r.string(name) && name == "sftp" && start({opts_.sftpServer}, false));
    } else if (type == "window-change") {
      uint32_t cols = 0, rows = 0, wpx = 0, hpx = 0;
      bool ok = r.u32(cols) && r.u32(rows) && r.u32(wpx) && r.u32(hpx) && ptyFd_ >= 0;
      if (ok) {
        winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols),
                   static_cast<unsigned short>(wpx), static_cast<unsigned short>(hpx)};
        ok = ioctl(ptyFd_, TIOCSWINSZ, &ws) == 0;
      }
      req.reply(ok);
    } else if (type == "signal") {
      std::string name;
      int sig = r.string(name) ? signalNumber(name) : 0;
      bool ok = sig != 0 && pid_ > 0 && !exited_;
      // The negative pid addresses the process group that the child leads, thanks to setsid or
      // forkpty.
      if (ok) ok = kill(-pid_, sig) == 0;
      req.reply(ok);
    } else {
      req.reply(false);
    }
  }

  // The answer goes out before the copying starts, so that a child that ends at once cannot
  // have its exit report and the channel's close overtake the answer.
  void replyAndRun(ssh::IncomingChannelRequest& req, bool started) {
    req.reply(started);
    if (!started) return;
    input_ = std::thread([this] { copyInput(); });
    finisher_ = std::thread([this] { finish(); });
  }

  // Starts the child once; replyAndRun then connects the session's streams to it.
  bool start(std::vector<std::string> argv, bool withPty) {
    if (pid_ >= 0) return false;
    // Everything the child needs is prepared here: after fork only async-signal-safe calls
    // are allowed in a program with threads.
    std::vector<std::string> envText = childEnvironment(withPty);
    // These arrays point into envText and argv, which must stay alive and unchanged until execve.
    std::vector<char*> envp, args;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const char* home = getenv("HOME");
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    pid_t pid;
    if (withPty) {
      winsize ws = pty_->size;
      pid = forkpty(&ptyFd_, nullptr, nullptr, &ws);
    } else {
      if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
      pid = fork();
    }
    if (pid < 0) return false;
    if (pid == 0) {
      if (!withPty) {
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
      }
      // Closes everything from 3 up, so the program inherits none of the agent's sockets or other
      // sessions' descriptors. It has to follow the dup2 calls, since the original pipe ends are
      // closed here as well.
      syscall(SYS_close_range, 3u, ~0u, 0u);
      resetSignalsForExec();
      if (home && chdir(home) != 0) {
        // Stay where we are.
      }
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    pid_ = pid;
    // The child's ends must be closed here: while the agent itself held out[1] or err[1], reading
    // the output would never reach its end.
    if (!withPty) {
      ::close(in[0]);
      ::close(out[1]);
      ::close(err[1]);
      inFd_ = in[1];
      outFd_ = out[0];
      errFd_ = err[0];
    }
    log(fmt::format("started {} (pid {}, {})",
                    argv[0] == "/bin/sh" && argv.size() == 1 ? "shell" : argv[0], pid,
                    withPty ? "pty" : "pipes"));
    return true;
  }

  // The agent's own environment with the terminal type and the client's variables on top.
  std::vector<std::string> childEnvironment(bool withPty) const {
    std::vector<std::pair<std::string, std::string>> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    // Replaces in place or appends, so the order of the calls decides: a client's own TERM from
    // env wins over the one from pty-req, and both win over the agent's.
    auto set = [&vars](const std::string& k, const std::string& v) {
      for (auto& kv : vars) {
        if (kv.first == k) {
          kv.second = v;
          return;
        }
      }
      vars.emplace_back(k, v);
    };
    if (withPty) set("TERM", pty_->term);
    for (const auto& [k, v] : env_) set(k, v);
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

  void copyInput() {
    int fd = ptyFd_ >= 0 ? ptyFd_ : inFd_;
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      auto n = ch_.read(buf);
      if (!n || *n == 0) break;
      if (!writeAll(fd, buf.data(), *n)) break;
    }
    // End of input reaches a command through its pipe; a terminal has no such end.
    if (inFd_ >= 0) {
      ::close(inFd_);
      // run closes what is still set; -1 keeps it from closing this number a second time, when it
      // may belong to another session.
      inFd_ = -1;
    }
  }

  // Copies the child's output until it ends, or until the child has exited and nothing more
  // came for a moment (a background process may hold the descriptor open).
  void copyOutput(int fd, ssh::Stream& to) {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int k = poll(&p, 1, 100);
      if (k < 0 && errno == EINTR) continue;
      if (k == 0) {
        // Only an idle 100 ms after the exit ends the copy, so output still waiting in the pipe is
        // delivered first.
        if (exited_) return;
        continue;
      }
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // end, or EIO from a terminal whose other side has closed
      if (to.write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) return;
    }
  }

  void finish() {
    // The copiers start before the wait, or a child that fills its pipe would block and never
    // exit.
    std::vector<std::thread> copiers;
    ssh::ChannelStderr errStream = ch_.stderrStream();
    if (ptyFd_ >= 0) {
      copiers.emplace_back([this] { copyOutput(ptyFd_, ch_); });
    } else {
      copiers.emplace_back([this] { copyOutput(outFd_, ch_); });
      copiers.emplace_back([this, &errStream] { copyOutput(errFd_, errStream); });
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Set after the reaping and before the joins: a copier whose descriptor a background process
    // holds open stops only once it sees this.
    exited_ = true;
    for (auto& t : copiers) t.join();
    if (WIFSIGNALED(status)) {
      std::string name = signalName(WTERMSIG(status));
      log(fmt::format("pid {} ended by signal {}", pid_, name));
      ssh::sendExitSignal(ch_, name, WCOREDUMP(status), "");
    } else {
      log(fmt::format("pid {} exited with status {}", pid_, WEXITSTATUS(status)));
      ssh::sendExitStatus(ch_, static_cast<uint32_t>(WEXITSTATUS(status)));
    }
    ch_.closeWrite();
    ch_.close();
  }

  // The channel closed under a running child: hang up, then insist.
  void stopChild() {
    if (pid_ <= 0 || exited_) return;
    kill(-pid_, SIGHUP);
    // Up to 20 waits of 100 ms give the child about 2 seconds to leave after SIGHUP. SIGKILL
    // cannot be caught or ignored, so it ends a child that sat through the hangup.
    for (int i = 0; i < 20 && !exited_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!exited_) kill(-pid_, SIGKILL);
  }

  ssh::Channel ch_;
  SessionOptions opts_;
  std::optional<Pty> pty_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  int ptyFd_ = -1, inFd_ = -1, outFd_ = -1, errFd_ = -1;
  // Set by the finisher thread and read by the copiers, by stopChild and by signal requests, hence
  // atomic.
  std::atomic<bool> exited_ = false;
  std::thread input_, finisher_;
};

}  // namespace

void serveSession(ssh::Channel channel, const SessionOptions& options) {
  ChildSession(std::move(channel), options).run();
}

}  // namespace agent
