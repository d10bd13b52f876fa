// Runs OpenSSH's sshd in inetd mode (-i) on one end of a socket pair, with a private
// configuration in a temporary directory, for our client to talk to.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ssh/keys.h"
#include "ssh/socket_stream.h"
#include "support/process.h"

namespace sshtest {

inline constexpr const char* kSshd = "/usr/sbin/sshd";
inline constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

inline bool haveOpenSsh() {
  return access(kSshd, X_OK) == 0 && access(kSshKeygen, X_OK) == 0 &&
         access("/usr/bin/ssh", X_OK) == 0;
}

// The key-exchange methods of the installed OpenSSH (`ssh -Q kex`).
inline std::vector<std::string> openSshKexMethods() {
  auto r = testsupport::runProcess("/usr/bin/ssh", {"-Q", "kex"});
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl > start) out.push_back(r.out.substr(start, nl - start));
  }
  return out;
}

inline std::string currentUser() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

// Makes a key with ssh-keygen; returns the private key file's path ("" on failure).
inline std::string keygen(const testsupport::TempDir& dir, const std::string& name,
                          const std::vector<std::string>& typeArgs, const std::string& format = "",
                          const std::string& passphrase = "") {
  std::string path = dir / name;
  std::vector<std::string> args = {"-q", "-N", passphrase, "-C", name, "-f", path};
  args.insert(args.begin(), typeArgs.begin(), typeArgs.end());
  if (!format.empty()) {
    args.push_back("-m");
    args.push_back(format);
  }
  auto r = testsupport::runProcess(kSshKeygen, args);
  return r.status == 0 ? path : "";
}

// One sshd -i process serving the socket it was given.
class SshdProcess {
 public:
  SshdProcess(pid_t pid, std::unique_ptr<ssh::SocketStream> stream)
      : pid_(pid), stream_(std::move(stream)) {}
  ~SshdProcess() {
    if (pid_ > 0) {
      int st = 0;
      // Give it a moment to exit on its own after the connection ended.
      for (int i = 0; i < 50 && waitpid(pid_, &st, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &st, 0);
      }
    }
  }
  // The stream to the server; hand it to Client::connect.
  std::unique_ptr<ssh::SocketStream> takeStream() { return std::move(stream_); }

 private:
  pid_t pid_;
  std::unique_ptr<ssh::SocketStream> stream_;
};

// A private sshd setup: host keys, authorized_keys and configuration in a temporary directory.
class SshdSetup {
 public:
  SshdSetup() {
    mkdir("/run/sshd", 0755);  // privilege separation directory (as root)
    hostKeys_.push_back(keygen(dir_, "host_ed25519", {"-t", "ed25519"}));
    hostPublic_ = readPublic(hostKeys_[0]);
  }

  const testsupport::TempDir& dir() const { return dir_; }

  // Adds a host key of another type (returns its public key).
  ssh::PublicKey addHostKey(const std::string& name, const std::vector<std::string>& type) {
    hostKeys_.push_back(keygen(dir_, name, type));
    return readPublic(hostKeys_.back());
  }

  // Lets the key file at `privatePath` (its .pub beside it) log in.
  void authorize(const std::string& privatePath) {
    authorized_ += testsupport::readFileText(privatePath + ".pub");
  }

  const ssh::PublicKey& hostKey() const { return hostPublic_; }

  // Starts sshd -i with the base configuration plus `extraConfig` lines.
  std::unique_ptr<SshdProcess> start(const std::string& extraConfig = "") {
    testsupport::writeFileText(dir_ / "authorized_keys", authorized_);
    std::string cfg = extraConfig;
    cfg += "AuthorizedKeysFile " + (dir_ / "authorized_keys") + "\n";
    cfg += "StrictModes no\nUsePAM no\nPidFile none\nLogLevel ERROR\n";
    cfg += "PermitRootLogin prohibit-password\nAcceptEnv TEST_*\n";
    cfg += std::string("Subsystem sftp ") + kSftpServer + "\n";
    // In-process, so no login shell runs: quick checks that need no command use it.
    cfg += "Subsystem isftp internal-sftp\n";
    testsupport::writeFileText(dir_ / "sshd_config", cfg);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    std::vector<std::string> args = {
        kSshd, "-i", "-f", dir_ / "sshd_config", "-E", dir_ / "sshd.log"};
    for (const auto& k : hostKeys_) {
      args.push_back("-h");
      args.push_back(k);
    }
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 0);
      dup2(fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kSshd, argv.data());
      _exit(127);
    }
    ::close(fds[1]);
    return std::make_unique<SshdProcess>(pid, std::make_unique<ssh::SocketStream>(fds[0]));
  }

  std::string log() const { return testsupport::readFileText(dir_ / "sshd.log"); }

 private:
  static ssh::PublicKey readPublic(const std::string& privatePath) {
    auto k = ssh::parseAuthorizedKey(testsupport::readFileText(privatePath + ".pub"));
    return k ? k->key : ssh::PublicKey();
  }

  testsupport::TempDir dir_;
  std::vector<std::string> hostKeys_;
  ssh::PublicKey hostPublic_;
  std::string authorized_;
};

}  // namespace sshtest
