/*
 * Carries byte streams over blocking sockets, retrying calls cut short by signals and turning
 * other failures into errors. Dialled, accepted and paired descriptors each end up in a
 * SocketStream, which closes them in its destructor. Closing a stream or listener earlier only
 * sets an atomic flag and shuts the socket down, so a thread blocked on it wakes and finds the
 * flag already set.
 */
#include "ssh/socket_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ssh {

namespace {

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects `fd` within `timeout`; returns 0 or the errno.
int connectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  int err = 0;
  if (rc != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = poll(&p, 1, static_cast<int>(timeout.count()));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (n < 0) {
        err = errno;
      } else {
        // A socket turns writable whether the connect succeeded or failed; SO_ERROR tells which,
        // leaving err at 0 on success.
        socklen_t l = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      }
    }
  }
  // Back to blocking mode, which read and write rely on: otherwise an idle socket would make read
  // fail with EAGAIN.
  fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

SocketStream::SocketStream(int fd) : fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Result<size_t> SocketStream::readInterruptible(std::span<uint8_t> buf) {
  // Without an eventfd this falls back to a plain read that interruptRead cannot wake.
  if (buf.empty() || wakeFd_ < 0) return read(buf);
  for (;;) {
    // Data that is already there costs one call; only an empty socket pays for the poll.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return size_t(0);
      return base::Error::Sys(errno);
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Error::Sys(errno);
    // Reached only after recv found nothing, so waiting data wins over a pending interrupt.
    // Reading the eventfd resets its counter: three interruptRead calls before this point add up
    // to 3 and cause one ErrInterrupted, not three.
    if (p[1].revents & POLLIN) {
      eventfd_t v;
      eventfd_read(wakeFd_, &v);
      return ErrInterrupted;
    }
  }
}

void SocketStream::interruptRead() {
  if (wakeFd_ >= 0) eventfd_write(wakeFd_, 1);
}

base::Result<size_t> SocketStream::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // After a local close, a failed recv counts as end of stream.
    if (closed_) return size_t(0);
    return base::Error::Sys(errno);
  }
}

base::Error SocketStream::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Sys(errno);
    }
    // A send may take only part: of 1000 bytes it may accept 600, and the loop goes on with the
    // other 400.
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Error();
}

size_t SocketStream::tryWrite(std::span<const uint8_t> data) {
  ssize_t n;
  do {
    n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

base::Error SocketStream::closeWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return base::Error::Sys(errno);
  return base::Error();
}

void SocketStream::close() {
  // Only the first caller shuts the socket down; the flag is set first so that a reader woken by
  // it reports end of stream.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<std::unique_ptr<SocketStream>> dialTCP(const std::string& host, uint16_t port,
                                                    std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Error::New(fmt::format("dial tcp {}:{}: {}", host, port, gai_strerror(rc)));
  }
  // Reported only if no address is tried; each failed attempt replaces it, so the caller sees the
  // last failure.
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeout);
    if (err == 0) {
      freeaddrinfo(res);
      setNoDelay(fd);
      return std::make_unique<SocketStream>(fd);
    }
    lastErr = err;
    ::close(fd);
  }
  freeaddrinfo(res);
  return base::Error::Wrap(
      fmt::format("dial tcp {}:{}: {}", host, port, base::Error::Sys(lastErr).message()),
      base::Error::Sys(lastErr));
}

base::Result<std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>>>
socketStreamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Error::Sys(errno);
  }
  return std::make_pair(std::make_unique<SocketStream>(fds[0]),
                        std::make_unique<SocketStream>(fds[1]));
}

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Sys(errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Error::Sys(err);
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind, so the real number is read back here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, ntohs(addr.sin_port)));
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

base::Result<std::unique_ptr<SocketStream>> LoopbackListener::accept() {
  for (;;) {
    if (closed_) return base::Error::New("accept: listener closed");
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      setNoDelay(fd);
      return std::make_unique<SocketStream>(fd);
    }
    // ECONNABORTED concerns one connection that died while queued; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Checked again because close may have come while accept4 was blocked.
    if (closed_) return base::Error::New("accept: listener closed");
    return base::Error::Sys(errno);
  }
}

void LoopbackListener::close() {
  if (closed_.exchange(true)) return;
  // shutdown wakes a thread blocked in accept on Linux.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace ssh
