/*
 * Opens a listening TCP socket and hands accepted connections out as ssh::SocketStream objects.
 * listen() splits and resolves the text, picks one address, binds it and reads back what the
 * kernel assigned. accept() then loops over a poll of two handles, the socket and the waker that
 * close() signals. The two methods share closed_, which is set before the wake, so a woken
 * accept() finds it set. close() leaves the descriptor open; the destructor closes it, so the
 * object must outlive a running accept().
 */
#include "transport/listener.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/hostport.h"
#include "base/net.h"
#include "base/net_sys.h"

namespace transport {

namespace net = base::net;

const base::Error ErrListenerClosed = base::Error::New("accept: listener closed");

namespace {

// Takes the code as an argument because callers save it before cleanup calls that could overwrite
// the last error.
base::Error listenError(std::string_view hostport, std::string_view op, int code) {
  base::Error sys = net::errorOf(code);
  return base::Error::Wrap(fmt::format("listen tcp {}: {}: {}", hostport, op, sys.message()), sys);
}

// The bound address of `fd` as host:port.
std::string boundAddr(net::Socket fd, uint16_t& port) {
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

// For EMFILE and ENFILE this is reached after shedOne() could not turn the client away.
bool transientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// A colon marks an IPv6 host: "::1" and "80" give "[::1]:80". Pass the host without brackets, or
// it gets a second pair.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view hostport) {
  auto hp = base::splitHostPort(hostport);
  if (!hp) return base::Error::Wrap(fmt::format("listen tcp {}", hp.error().message()), hp.error());
  if (base::Error err = net::startup()) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV refuses service names such as "http". AI_PASSIVE matters when the host is null:
  // the result is then the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  // Port "0" lets the kernel choose a free port, which boundAddr() reads back below.
  const std::string port = hp->port.empty() ? "0" : hp->port;
  if (int rc = getaddrinfo(host, port.c_str(), &hints, &found); rc != 0) {
    return base::Error::New(fmt::format("listen tcp {}: {}", hostport, net::lookupErrorText(rc)));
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
  net::Socket fd = net::tcpSocket(chosen->ai_family, true);
  if (fd == net::kNoSocket) {
    int e = net::lastError();
    freeaddrinfo(found);
    return listenError(hostport, "socket", e);
  }
  // Lets a new share take the port of one that just ended (TIME_WAIT); a port with a live
  // listener still fails to bind.
  net::setReuseAddr(fd);
  const bool bound = ::bind(fd, chosen->ai_addr, static_cast<int>(chosen->ai_addrlen)) == 0;
  // Saved before freeaddrinfo() can change it; it has meaning only when bind() failed.
  int e = net::lastError();
  freeaddrinfo(found);
  if (!bound) {
    net::closeSocket(fd);
    return listenError(hostport, "bind", e);
  }
  if (::listen(fd, 128) != 0) {
    e = net::lastError();
    net::closeSocket(fd);
    return listenError(hostport, "listen", e);
  }
  uint16_t boundPort = 0;
  std::string addr = boundAddr(fd, boundPort);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, std::move(addr), boundPort));
}

TcpListener::~TcpListener() { net::closeSocket(fd_); }

base::Result<std::unique_ptr<ssh::SocketStream>> TcpListener::accept() {
  for (;;) {
    if (closed_) return ErrListenerClosed;
    // The listening socket does not block; the wait covers both a new connection and close().
    net::PollItem p[2] = {{fd_, net::kReadable, 0}, {closing_.pollable(), net::kReadable, 0}};
    // With -1 there is no timeout: the call returns for a connection, a wake or an error.
    if (net::pollSockets(p, closing_.ok() ? 2 : 1, -1) < 0 && net::lastError() != EINTR) {
      return net::errorOf(net::lastError());
    }
    // The poll may have returned because of close(), so the flag is read again before a connection
    // is taken.
    if (closed_) return ErrListenerClosed;
    net::Socket fd = net::acceptSocket(fd_);
    if (fd != net::kNoSocket) {
      net::setNoDelay(fd);
      return std::make_unique<ssh::SocketStream>(static_cast<int>(fd));
    }
    const int err = net::lastError();
    if (closed_) return ErrListenerClosed;
    // Nothing to hand out, yet the listener is sound: a signal arrived, the client left before it
    // was accepted, or the queue was empty after all.
    if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK) continue;
    // Out of descriptors: the waiting client is turned away at once rather than left in the
    // queue until descriptors are free again, which may be never.
    if ((err == EMFILE || err == ENFILE) && spare_.shedOne(fd_)) continue;
    if (transientAcceptError(err)) {
      // The queued client keeps the socket readable, so without this pause the poll would return
      // at once and the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    base::Error sys = net::errorOf(err);
    return base::Error::Wrap(fmt::format("accept tcp {}: {}", addr_, sys.message()), sys);
  }
}

void TcpListener::close() {
  // The exchange lets just the first call go on to wake accept(); repeated calls do nothing.
  if (closed_.exchange(true)) return;
  closing_.wake();
}

}  // namespace transport
