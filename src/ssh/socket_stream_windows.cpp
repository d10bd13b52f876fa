// SocketStream over a Winsock socket: what the local SSH server of master.exe needs. The
// dialling, socket-pair and loopback-listener helpers of socket_stream.cpp serve the tests and
// the stand-in programs, which are not built for Windows. Built only for Windows. A SOCKET
// fits in an int (Windows keeps handle values within 32 bits for 32-bit interoperation).
#include <winsock2.h>

#include <cerrno>

#include "base/net.h"
#include "ssh/socket_stream.h"

namespace ssh {

namespace net = base::net;

// No wake-up descriptor: reads here are not interruptible, so the connections of the local
// SSH server are read by their Mux's standing reader alone (mux.h).
SocketStream::SocketStream(int fd) : fd_(fd), wakeFd_(-1) {}

SocketStream::~SocketStream() {
  if (fd_ >= 0) net::closeSocket(static_cast<net::Socket>(fd_));
}

base::Result<size_t> SocketStream::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  for (;;) {
    auto n = net::recvSome(static_cast<net::Socket>(fd_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    const int err = net::lastError();
    if (err == EINTR) continue;
    if (closed_) return size_t(0);
    return net::errorOf(err);
  }
}

base::Result<size_t> SocketStream::readInterruptible(std::span<uint8_t> buf) { return read(buf); }

void SocketStream::interruptRead() {}

base::Error SocketStream::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = net::sendSome(static_cast<net::Socket>(fd_), data.data(), data.size());
    if (n < 0) {
      const int err = net::lastError();
      if (err == EINTR) continue;
      return net::errorOf(err);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Error();
}

// Winsock has no send flag that skips the wait for one call, and a socket switched to
// non-blocking mode would be so for the writer thread too: answers go through that thread.
size_t SocketStream::tryWrite(std::span<const uint8_t>) { return 0; }

base::Error SocketStream::closeWrite() {
  if (net::shutdownWrite(static_cast<net::Socket>(fd_)) != 0) {
    return net::errorOf(net::lastError());
  }
  return base::Error();
}

void SocketStream::close() {
  if (closed_.exchange(true)) return;
  net::shutdownBoth(static_cast<net::Socket>(fd_));
}

}  // namespace ssh
