// SSH agents for tests: OpenSSH's real ssh-agent on a socket of the test's own, filled with
// ssh-add (passphrases through an SSH_ASKPASS script), and a scripted agent on a Unix socket
// that answers every request with bytes the test chooses. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testsupport {

// OpenSSH's ssh-agent in the foreground (-D) on `socketPath`, killed when this goes.
class OpenSSHAgent {
 public:
  explicit OpenSSHAgent(std::string socketPath) : path_(std::move(socketPath)) {
    const ExecPlan plan("/usr/bin/ssh-agent", {"-D", "-a", path_});
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      plan.exec();
    }
    proc_ = ChildProcess(pid);
    for (int i = 0; i < 200 && access(path_.c_str(), F_OK) != 0; ++i) usleep(10000);
    if (access(path_.c_str(), F_OK) != 0) throw std::runtime_error("ssh-agent did not start");
  }
  ~OpenSSHAgent() { kill(); }
  OpenSSHAgent(const OpenSSHAgent&) = delete;
  OpenSSHAgent& operator=(const OpenSSHAgent&) = delete;

  const std::string& socket() const { return path_; }

  // ssh-add of `keyFile`; `passphrase` is given through an SSH_ASKPASS script written to
  // `scratchDir`. Returns ssh-add's exit status and output.
  ProcessResult add(const std::string& keyFile, const std::string& passphrase = "",
                    const std::string& scratchDir = "/tmp") {
    const std::string askpass = scratchDir + "/askpass.sh";
    FILE* f = fopen(askpass.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("askpass");
    fprintf(f, "#!/bin/sh\nprintf '%%s\\n' '%s'\n", passphrase.c_str());
    fclose(f);
    chmod(askpass.c_str(), 0700);
    ProcessOptions opts;
    opts.env = {{"SSH_AUTH_SOCK", path_},
                {"SSH_ASKPASS", askpass},
                {"SSH_ASKPASS_REQUIRE", "force"},
                {"DISPLAY", ":0"}};
    opts.limit = std::chrono::seconds(30);
    return runProcess("/usr/bin/ssh-add", {keyFile}, opts);
  }

  void kill() {
    if (!proc_.running()) return;
    ::kill(proc_.pid(), SIGTERM);
    if (!proc_.waitExit(std::chrono::seconds(5))) {
      ::kill(proc_.pid(), SIGKILL);
      proc_.reap(0);
    }
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  ChildProcess proc_;
};

// An agent on a Unix socket that reads one request per connection and answers it with what
// `reply` gives for the request body (raw bytes: the length prefix is the test's to write,
// or to get wrong). An empty answer leaves the connection open without a word until the
// client gives up.
class ScriptedAgent {
 public:
  using ReplyFunc = std::function<std::string(const std::string& request)>;

  ScriptedAgent(std::string socketPath, ReplyFunc reply)
      : path_(std::move(socketPath)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0) {
      throw std::runtime_error("scripted agent: cannot listen on " + path_);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedAgent() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
    unlink(path_.c_str());
  }
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  int requests() const { return requests_; }

  // A framed message: the 4-byte length and `body`.
  static std::string frame(const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + body;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      if (readExact(c, 4, request)) {
        const uint32_t n = uint32_t(uint8_t(request[0])) << 24 |
                           uint32_t(uint8_t(request[1])) << 16 |
                           uint32_t(uint8_t(request[2])) << 8 | uint32_t(uint8_t(request[3]));
        request.clear();
        if (n <= (1u << 20) && readExact(c, n, request)) {
          ++requests_;
          std::string answer = reply_(request);
          if (answer.empty()) {
            held_.push_back(c);  // stays silent
            continue;
          }
          (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  static bool readExact(int fd, size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  std::string path_;
  ReplyFunc reply_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> requests_ = 0;
  std::vector<int> held_;
};

// A TCP listener on 127.0.0.1 that passes every connection on to the agent socket at
// `agentSocket`, byte for byte both ways (for programs under wine, which reach the agent
// through a named-pipe bridge and loopback TCP).
class AgentTcpForwarder {
 public:
  explicit AgentTcpForwarder(std::string agentSocket) : agent_(std::move(agentSocket)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("agent forwarder: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AgentTcpForwarder() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& t : copies_) t.join();
  }
  AgentTcpForwarder(const AgentTcpForwarder&) = delete;
  AgentTcpForwarder& operator=(const AgentTcpForwarder&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int a = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, agent_.c_str(), sizeof addr.sun_path - 1);
      if (a < 0 || connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (a >= 0) ::close(a);
        ::close(c);
        continue;
      }
      ++connections_;
      copies_.emplace_back([c, a] {
        std::thread back([c, a] { copy(a, c); });
        copy(c, a);
        back.join();
        ::close(c);
        ::close(a);
      });
    }
  }

  // Copies until end of stream, then passes the end on.
  static void copy(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    shutdown(to, SHUT_WR);
  }

  std::string agent_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> copies_;
  std::atomic<int> connections_ = 0;
};

}  // namespace testsupport
