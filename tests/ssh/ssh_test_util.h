// Shared pieces of the SSH transport and interop tests: stream pairs, a small session server
// built on our ServerConn, and SHA-256 of streamed data.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ssh/client.h"
#include "ssh/server.h"
#include "ssh/session.h"
#include "ssh/socket_stream.h"

namespace sshtest {

inline std::pair<std::shared_ptr<ssh::Stream>, std::shared_ptr<ssh::Stream>> streamPair() {
  auto p = ssh::socketStreamPair();
  if (!p) throw std::runtime_error("socketpair");
  return {std::shared_ptr<ssh::Stream>(std::move(p->first)),
          std::shared_ptr<ssh::Stream>(std::move(p->second))};
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(std::span<const uint8_t> d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s += digits[md[i] >> 4];
      s += digits[md[i] & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Deterministic test data: block `i` of a simple generator.
inline void fillPattern(std::vector<uint8_t>& buf, uint64_t offset) {
  for (size_t i = 0; i < buf.size(); ++i) {
    uint64_t x = offset + i;
    buf[i] = static_cast<uint8_t>((x * 2654435761u) >> 13);
  }
}

// Writes `total` bytes of pattern to `out`, returning their SHA-256.
inline std::string sendPattern(ssh::Stream& out, size_t total) {
  Sha256 h;
  std::vector<uint8_t> buf(64 * 1024);
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(buf.size(), total - sent);
    buf.resize(n);
    fillPattern(buf, sent);
    h.update(buf);
    if (auto err = out.write(buf)) throw std::runtime_error("write: " + err.message());
    sent += n;
  }
  return h.hex();
}

// Reads until end of stream; returns the byte count and SHA-256.
inline std::pair<size_t, std::string> drain(ssh::Stream& in) {
  Sha256 h;
  size_t total = 0;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = in.read(buf);
    if (!n || *n == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), *n));
    total += *n;
  }
  return {total, h.hex()};
}

inline std::string readAll(ssh::Stream& in) {
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = in.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n || *n == 0) break;
    s.append(buf, *n);
  }
  return s;
}

inline std::string execCommand(ssh::IncomingChannelRequest& req) {
  ssh::Reader r(req.payload());
  std::string cmd;
  r.string(cmd);
  return cmd;
}

// Serves "session" channels of `conn` until the connection ends. "exec" commands:
//   "cat"      echoes standard input, then exit status 0
//   "sha256"   reads standard input to its end, writes "<bytes> <sha256 hex>", exit 0
//   "exit N"   exit status N
//   "say TEXT" writes TEXT and a line end, exit 0
//   "paced-zeros N" writes N zero bytes with Channel::paceSends on; exits with the share of
//              the window it kept in flight at the end, in eighths (8: the client made it give up)
//   anything else: the request is refused.
// The subsystem "sftp" runs OpenSSH's sftp-server with the channel as its standard I/O.
class SessionServer {
 public:
  explicit SessionServer(std::shared_ptr<ssh::Connection> conn) : conn_(std::move(conn)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SessionServer() {
    conn_->close();
    thread_.join();
    for (auto& t : workers_) t.join();
  }

 private:
  void run() {
    for (;;) {
      auto in = conn_->acceptChannel("session");
      if (!in) return;
      auto ch = in->accept();
      if (!ch) continue;
      workers_.emplace_back([c = std::move(*ch)]() mutable { serve(c); });
    }
  }

  static void serve(ssh::Channel& ch) {
    for (;;) {
      auto req = ch.acceptRequest();
      if (!req) return;
      if (req->type() == "subsystem") {
        if (execCommand(*req) != "sftp") {
          req->reply(false);
          continue;
        }
        req->reply(true);
        finish(ch, runSftpServer(ch));
        return;
      }
      if (req->type() != "exec") {
        req->reply(req->type() == "env" || req->type() == "pty-req");
        continue;
      }
      std::string cmd = execCommand(*req);
      if (cmd == "cat") {
        req->reply(true);
        std::vector<uint8_t> buf(32 * 1024);
        for (;;) {
          auto n = ch.read(buf);
          if (!n || *n == 0) break;
          if (ch.write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        finish(ch, 0);
      } else if (cmd == "sha256") {
        req->reply(true);
        auto [n, hex] = drain(ch);
        std::string out = std::to_string(n) + " " + hex;
        ch.write(ssh::asBytes(out));
        finish(ch, 0);
      } else if (cmd.rfind("say ", 0) == 0) {
        req->reply(true);
        ch.write(ssh::asBytes(cmd.substr(4) + "\n"));
        finish(ch, 0);
      } else if (cmd.rfind("paced-zeros ", 0) == 0) {
        req->reply(true);
        ch.paceSends();
        std::vector<uint8_t> zeros(64 * 1024);
        for (size_t left = std::stoull(cmd.substr(12)); left > 0;) {
          const size_t n = std::min(left, zeros.size());
          if (ch.write(std::span<const uint8_t>(zeros.data(), n))) break;
          left -= n;
        }
        finish(ch, ch.pacedShare());
      } else if (cmd.rfind("exit ", 0) == 0) {
        req->reply(true);
        finish(ch, static_cast<uint32_t>(std::stoul(cmd.substr(5))));
      } else {
        req->reply(false);
        continue;
      }
      return;
    }
  }

  // Runs sftp-server with pipes, copying between it and the channel; returns its status.
  static uint32_t runSftpServer(ssh::Channel& ch) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/lib/openssh/sftp-server", "sftp-server", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::thread toServer([&ch, fd = in[1]] {
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        auto n = ch.read(buf);
        if (!n || *n == 0) break;
        if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) break;
      }
      ::close(fd);
    });
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n <= 0 || ch.write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) break;
    }
    ::close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ch.closeWrite();
    toServer.join();
    return WIFEXITED(st) ? static_cast<uint32_t>(WEXITSTATUS(st)) : 1;
  }

  // The exit status goes before EOF: a client such as dbclient may answer our EOF with its
  // CLOSE at once, after which no request can follow.
  static void finish(ssh::Channel& ch, uint32_t status) {
    ssh::sendExitStatus(ch, status);
    ch.closeWrite();
    ch.close();
  }

  std::shared_ptr<ssh::Connection> conn_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace sshtest
