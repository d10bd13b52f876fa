#include "transport/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/hostport.h"

namespace transport {

const base::Error ErrListenerClosed = base::Error::New("accept: listener closed");

namespace {

base::Error listenError(std::string_view hostport, std::string_view op, int code) {
  return base::Error::Wrap(fmt::format("listen tcp {}: {}: {}", hostport, op, std::strerror(code)),
                           base::Error::Sys(code));
}

// The bound address of `fd` as host:port.
std::string boundAddr(int fd, uint16_t& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  }
  return joinHostPort(host, std::to_string(port));
}

bool transientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view hostport) {
  auto hp = base::splitHostPort(hostport);
  if (!hp) return base::Error::Wrap(fmt::format("listen tcp {}", hp.error().message()), hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  const std::string port = hp->port.empty() ? "0" : hp->port;
  if (int rc = getaddrinfo(host, port.c_str(), &hints, &found); rc != 0) {
    return base::Error::New(fmt::format("listen tcp {}: {}", hostport, gai_strerror(rc)));
  }
  // IPv4 first, as "localhost" usually names both and the IPv4 form is what clients try first.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (!chosen) chosen = a;
  }
  if (!chosen) {
    freeaddrinfo(found);
    return base::Error::New(fmt::format("listen tcp {}: no address", hostport));
  }
  int fd = ::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(found);
    return listenError(hostport, "socket", e);
  }
  // Lets a new share take the port of one that just ended (TIME_WAIT); a port with a live
  // listener still fails to bind.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = ::bind(fd, chosen->ai_addr, chosen->ai_addrlen) == 0;
  int e = errno;
  freeaddrinfo(found);
  if (!bound) {
    ::close(fd);
    return listenError(hostport, "bind", e);
  }
  if (::listen(fd, 128) != 0) {
    e = errno;
    ::close(fd);
    return listenError(hostport, "listen", e);
  }
  uint16_t boundPort = 0;
  std::string addr = boundAddr(fd, boundPort);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, std::move(addr), boundPort));
}

TcpListener::~TcpListener() { ::close(fd_); }

base::Result<std::unique_ptr<ssh::SocketStream>> TcpListener::accept() {
  for (;;) {
    if (closed_) return ErrListenerClosed;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<ssh::SocketStream>(fd);
    }
    const int err = errno;
    if (closed_) return ErrListenerClosed;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (transientAcceptError(err)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return base::Error::Wrap(fmt::format("accept tcp {}: {}", addr_, std::strerror(err)),
                             base::Error::Sys(err));
  }
}

void TcpListener::close() {
  if (closed_.exchange(true)) return;
  // shutdown wakes a thread blocked in accept on Linux.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace transport
