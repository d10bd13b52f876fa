// A small HTTP/1.1 server on 127.0.0.1, plain or TLS (OpenSSL), for tests of HTTP clients: it
// answers GET requests from a table of canned responses per path, with any status line, extra
// headers, and a body sent all at once or slowly. One thread per connection, one request per
// connection. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 200;
  // The status line's reason phrase, sent as given (empty: none).
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A slow body: `chunk` bytes, then a pause of `pause`, and so on.
  size_t chunk = 0;
  std::chrono::milliseconds pause{0};
};

class HttpTestServer {
 public:
  struct Options {
    // TLS with this certificate chain and key when set.
    std::string certFile;
    std::string keyFile;
  };

  explicit HttpTestServer(Options opts = {}) {
    signal(SIGPIPE, SIG_IGN);
    if (!opts.certFile.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, opts.certFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("test server: TLS setup failed");
      }
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("test server: listen failed");
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~HttpTestServer() {
    stop();
    if (tls_) SSL_CTX_free(tls_);
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // The reply for GET `path`; other paths get 404 Not Found.
  void serve(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // Requests seen so far, by path.
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return seen_[path];
  }
  int requests() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : seen_) n += count;
    return n;
  }
  // Body bytes that the client took (written successfully) for `path`, over all requests.
  size_t bodyBytesSent(const std::string& path) {
    std::lock_guard lock(mu_);
    return sent_[path];
  }

  // Stops listening and ends every connection; the port then refuses connections.
  void stop() {
    if (stopping_.exchange(true)) return;
    shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      timeval tv{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { handle(c); });
    }
  }

  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    long read(char* buf, size_t n) {
      return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : recv(fd, buf, n, 0);
    }
    bool write(const char* data, size_t n) {
      while (n > 0) {
        long w = ssl ? SSL_write(ssl, data, static_cast<int>(n)) : send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    }
  };

  void handle(int fd) {
    Conn conn{fd};
    if (tls_) {
      conn.ssl = SSL_new(tls_);
      SSL_set_fd(conn.ssl, fd);
      if (SSL_accept(conn.ssl) != 1) {
        finish(conn);
        return;
      }
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      long n = conn.read(buf, sizeof buf);
      if (n <= 0) {
        finish(conn);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    // "GET /path HTTP/1.1"
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos || sp2 == std::string::npos
                           ? std::string()
                           : head.substr(sp1 + 1, sp2 - sp1 - 1);
    HttpReply reply{.status = 404, .reason = "Not Found", .body = "no such file\n"};
    {
      std::lock_guard lock(mu_);
      ++seen_[path];
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status);
    if (!reply.reason.empty()) out += " " + reply.reason;
    out += "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (conn.write(out.data(), out.size())) {
      size_t step = reply.chunk ? reply.chunk : 256 * 1024;
      for (size_t off = 0; off < reply.body.size() && !stopping_; off += step) {
        size_t n = std::min(step, reply.body.size() - off);
        if (!conn.write(reply.body.data() + off, n)) break;
        {
          std::lock_guard lock(mu_);
          sent_[path] += n;
        }
        if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
      }
    }
    finish(conn);
  }

  static void finish(Conn& conn) {
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    close(conn.fd);
  }

  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::map<std::string, HttpReply> replies_;
  std::map<std::string, int> seen_;
  std::map<std::string, size_t> sent_;
};

}  // namespace testsupport
