// The peers of the SSH benchmark: a private OpenSSH sshd on a loopback port, OpenSSH ssh runs,
// and our own server serving "session" channels whose exec commands produce, swallow or do
// nothing, all in a temporary directory that is removed at the end.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ssh/client.h"
#include "ssh/keys.h"
#include "ssh/server.h"
#include "ssh/session.h"
#include "ssh/socket_stream.h"

// Supplies what the benchmark programs measure against. Setup comes first: it makes the directory,
// the user key and the ssh configurations, and its public key is what Sshd and OurServer are told
// to accept. External programs start through spawn, and runProcess adds the wait and the resource
// figures. OurServer runs inside the benchmark process with one thread for accepting, one per
// connection and one per session, so its CPU time counts as the process's own.
extern char** environ;

namespace sshbench {

// A steady clock, so setting the system time cannot distort an interval; only differences between
// two values mean anything.
inline double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Throws rather than exits, so that unwinding runs the destructors that stop sshd and remove the
// temporary directory.
[[noreturn]] inline void die(const std::string& what) { throw std::runtime_error(what); }

inline std::string userName() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so callers must judge by the content.
inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sshbench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the program if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A finished child process: its wall time, exit status and peak resident size.
struct ProcessRun {
  double seconds = 0;
  int status = -1;
  long maxRssKiB = 0;
  double cpuSeconds = 0;  // user + system
  long switches = 0;      // voluntary and involuntary context switches
};

// Seconds and microseconds are summed apart: 1 s 200000 us of user time and 0 s 300000 us of
// system time give 1.5.
inline double cpuOf(const struct rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) and context switches of this process so far.
inline std::pair<double, long> selfCpu() {
  struct rusage ru {};
  // RUSAGE_SELF covers all threads of this process but no child, so OurServer's work is included
  // and that of ssh and sshd is not.
  getrusage(RUSAGE_SELF, &ru);
  return {cpuOf(ru), ru.ru_nvcsw + ru.ru_nivcsw};
}

// Starts `argv` with standard input and output on /dev/null and standard error appended to
// `errLog`; returns its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& errLog) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns its error number
  // directly. The caller has to reap the pid.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0]);
  return pid;
}

inline ProcessRun runProcess(const std::vector<std::string>& argv, const std::string& errLog) {
  ProcessRun r;
  double t0 = now();
  pid_t pid = spawn(argv, errLog);
  int st = 0;
  struct rusage ru {};
  // wait4 reaps the child and also returns its resource usage, which waitpid would not.
  if (wait4(pid, &st, 0, &ru) != pid) die("wait4");
  r.seconds = now() - t0;
  // Death by a signal is reported as a shell does it: signal 9 gives 137, so it cannot pass for
  // success.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.maxRssKiB = ru.ru_maxrss;
  r.cpuSeconds = cpuOf(ru);
  r.switches = ru.ru_nvcsw + ru.ru_nivcsw;
  return r;
}

// A free loopback port (bound and released; good enough on a quiet machine).
inline uint16_t freePort() {
  auto l = ssh::LoopbackListener::listen();
  if (!l) die("listen");
  return (*l)->port();
}

inline void waitForPort(uint16_t port) {
  // With refused connections this gives up after about 5 s (100 pauses of 50 ms); an attempt that
  // hangs adds up to 500 ms.
  for (int i = 0; i < 100; ++i) {
    if (ssh::dialTCP("127.0.0.1", port, std::chrono::milliseconds(500))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  die("nothing listens on port " + std::to_string(port));
}

// OpenSSH's sshd in the foreground on 127.0.0.1 with a private configuration.
class Sshd {
 public:
  // `name` keeps the files of several instances apart.
  Sshd(const TempDir& dir, const std::string& name, const std::string& authorizedKeys)
      : port_(freePort()) {
    mkdir("/run/sshd", 0755);  // privilege separation directory
    std::string hostKey = dir / (name + "_host_ed25519");
    if (runProcess({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey},
                   dir / "keygen.log")
            .status != 0) {
      die("ssh-keygen failed");
    }
    writeText(dir / (name + "_authorized_keys"), authorizedKeys);
    std::string cfg = "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\n";
    cfg += "HostKey " + hostKey + "\nAuthorizedKeysFile " + (dir / (name + "_authorized_keys"));
    cfg += "\n";
    cfg += "StrictModes no\nUsePAM no\nPidFile none\nLogLevel ERROR\nUseDNS no\n";
    cfg += "PermitRootLogin prohibit-password\nMaxStartups 100\nMaxSessions 100\n";
    writeText(dir / (name + "_config"), cfg);
    // -D keeps sshd from detaching, so pid_ is the listener itself and the destructor can signal
    // and reap it.
    pid_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", dir / (name + "_config")},
                 dir / (name + ".log"));
    waitForPort(port_);
  }
  ~Sshd() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

// The exec commands both servers understand: "true", "head -c N /dev/zero", "cat > /dev/null".
inline uint64_t headCount(const std::string& cmd) {
  const std::string prefix = "head -c ";
  if (cmd.rfind(prefix, 0) != 0) return 0;
  // stoull stops at the first character that is not a digit: "head -c 4096 /dev/zero" gives 4096.
  // Zero stands for any other command.
  return std::stoull(cmd.substr(prefix.size()));
}

// Our server on a loopback port; the command of each exec runs in-process.
class OurServer {
 public:
  OurServer(const ssh::PublicKey& userKey) : server_(config(userKey)) {
    auto l = ssh::LoopbackListener::listen();
    if (!l) die("listen");
    listener_ = std::move(*l);
    // Started last, because acceptLoop uses listener_ at once.
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~OurServer() {
    // Closing the listener ends acceptLoop, so after the join no new connection thread can appear.
    // The threads are swapped out and joined without mu_, since each takes it to remove its
    // connection; joining under the lock would deadlock.
    listener_->close();
    thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  uint16_t port() const { return listener_->port(); }

 private:
  static ssh::ServerConfig config(const ssh::PublicKey& userKey) {
    ssh::ServerConfig sc;
    sc.hostKeys = {ssh::generateEd25519()};
    sc.mux.channelTypes = {"session"};
    // The key is captured by value because the callback outlives the reference passed in.
    sc.auth.publicKey = [userKey](const ssh::PublicKeyRequest& r) {
      return r.key == userKey ? ssh::AuthDecision::Accept : ssh::AuthDecision::Reject;
    };
    return sc;
  }

  void acceptLoop() {
    for (;;) {
      auto s = listener_->accept();
      if (!s) return;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, st = std::shared_ptr<ssh::Stream>(std::move(*s))] {
        auto conn = server_.accept(st);
        if (!conn) return;
        {
          std::lock_guard l(mu_);
          conns_.push_back(*conn);
        }
        serveSessions(**conn);
        // The local conn still holds a reference, so the object outlives its removal from the
        // list.
        std::lock_guard l(mu_);
        std::erase(conns_, *conn);
      });
    }
  }

  static void serveSessions(ssh::ServerConn& conn) {
    std::vector<std::thread> sessions;
    for (;;) {
      auto in = conn.acceptChannel("session");
      if (!in) break;
      auto ch = in->accept();
      if (ch) sessions.emplace_back([c = std::move(*ch)]() mutable { serveSession(c); });
    }
    // Joined before returning, so no session thread outlives the connection it serves.
    for (auto& t : sessions) t.join();
  }

  static void serveSession(ssh::Channel& ch) {
    for (;;) {
      auto req = ch.acceptRequest();
      if (!req) return;
      if (req->type() != "exec") {
        req->reply(req->type() == "env");
        continue;
      }
      ssh::Reader r(req->payload());
      std::string cmd;
      r.string(cmd);
      if (uint64_t n = headCount(cmd)) {
        req->reply(true);
        // One block shared by all sessions and only read. A count of 600000 goes out as 262144,
        // 262144 and 75712 bytes.
        static const std::vector<uint8_t> zeros(256 * 1024);
        while (n > 0) {
          size_t k = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
          if (ch.write(std::span<const uint8_t>(zeros.data(), k))) break;
          n -= k;
        }
      } else if (cmd == "cat > /dev/null") {
        req->reply(true);
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
          auto got = ch.read(buf);
          if (!got || *got == 0) break;
        }
      } else if (cmd == "true") {
        req->reply(true);
      } else {
        req->reply(false);
        continue;
      }
      // End of data, then the exit status, then the close: nothing may follow a close on an SSH
      // channel.
      ch.closeWrite();
      ssh::sendExitStatus(ch, 0);
      ch.close();
      return;
    }
  }

  ssh::Server server_;
  std::unique_ptr<ssh::LoopbackListener> listener_;
  std::thread thread_;
  // Guards threads_ and conns_, which the accept loop, the connection threads and the destructor
  // share.
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<ssh::ServerConn>> conns_;
};

// The user key (made with ssh-keygen, also parsed for our client) and OpenSSH client
// configurations that pin one cipher and one key exchange.
struct Setup {
  // Declared first because keyPath is initialised from it, in declaration order.
  TempDir dir;
  std::string keyPath = dir / "id_ed25519";
  ssh::Signer key;
  std::string authorized;

  Setup() {
    if (runProcess({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keyPath},
                   dir / "keygen.log")
            .status != 0) {
      die("ssh-keygen failed");
    }
    auto k = ssh::parsePrivateKey(readText(keyPath));
    if (!k) die("cannot read the user key: " + k.error().message());
    key = *k;
    authorized = readText(keyPath + ".pub");
  }

  std::string sshConfig(const std::string& cipher, const std::string& kex) {
    auto stem = [](const std::string& name) { return name.substr(0, name.find('@')); };
    std::string path = dir / ("ssh_config_" + stem(cipher) + "_" + stem(kex));
    std::string cfg = "Host *\n  User " + userName() + "\n  IdentityFile " + keyPath + "\n";
    cfg += "  IdentitiesOnly yes\n  UserKnownHostsFile /dev/null\n";
    cfg += "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking no\n  BatchMode yes\n";
    cfg += "  LogLevel ERROR\n  Ciphers " + cipher + "\n  KexAlgorithms " + kex + "\n";
    cfg += "  HostKeyAlgorithms ssh-ed25519\n  ControlMaster no\n  Compression no\n";
    writeText(path, cfg);
    return path;
  }
};

}  // namespace sshbench
