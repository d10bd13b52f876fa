// Small TCP helpers for tunnel tests: a loopback service that echoes what it receives and
// answers the end of its input with a last line, and a client that sends, half-closes and
// reads everything back. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Binds 127.0.0.1:port (0: a free one); -1 when the port is taken.
inline int listenLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Echoes every connection's bytes back; after the client's end of file it sends "bye\n" and
// closes, so a test sees that end of file travelled on while the way back stayed open.
class EchoService {
 public:
  EchoService() : fd_(listenLoopback(0)) {
    if (fd_ < 0) throw std::runtime_error("echo service: listen");
    port_ = boundPort(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++connections_;
        std::thread([c] {
          char buf[16384];
          ssize_t n;
          while ((n = read(c, buf, sizeof buf)) > 0) {
            if (write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          if (n == 0 && write(c, "bye\n", 4) != 4) {
          }
          close(c);
        }).detach();
      }
    });
  }
  ~EchoService() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
inline int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects to 127.0.0.1:port, sends `data`, half-closes, and returns all it reads until the
// other side closes; nullopt when the connection cannot be made.
inline std::optional<std::string> sendAndReadAll(uint16_t port, const std::string& data) {
  const int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::thread writer([fd, &data] {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t n = write(fd, data.data() + at, data.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  writer.join();
  close(fd);
  return got;
}

}  // namespace testsupport
