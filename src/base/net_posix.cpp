/*
 * Implements the socket calls of base/net.h directly on the system's own, with errno values as the
 * error codes, so nothing has to be translated. Descriptors are made close-on-exec by the call
 * that creates them, which leaves no moment in which a program started by another thread could
 * inherit them. A caller reads lastError() right after the failed call, before something else
 * changes errno.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/net.h"

namespace base::net {

Error startup() { return Error(); }

Socket tcpSocket(int family, bool nonBlocking) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

// Only close-on-exec is requested, so the accepted socket blocks even when the listener does not.
Socket acceptSocket(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

void closeSocket(Socket s) { ::close(s); }

SpareDescriptor::SpareDescriptor() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

SpareDescriptor::~SpareDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// The order matters: closing the spare frees the one slot that accept4 needs, and closing the
// connection frees it again for the new spare. If reopening fails, fd_ is -1 and the next call
// tries again. A blocking listener would wait here when no connection is queued.
bool SpareDescriptor::shedOne(Socket listener) {
  if (fd_ < 0) {
    // Taken back as soon as descriptors are free again.
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return false;
  }
  ::close(fd_);
  const Socket s = acceptSocket(listener);
  if (s != kNoSocket) ::close(s);
  fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return s != kNoSocket;
}

void setNonBlocking(Socket s) {
  int flags = ::fcntl(s, F_GETFL);
  if (!(flags & O_NONBLOCK)) ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

void setNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setReuseAddr(Socket s) {
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int shutdownBoth(Socket s) { return ::shutdown(s, SHUT_RDWR); }
int shutdownWrite(Socket s) { return ::shutdown(s, SHUT_WR); }

std::ptrdiff_t sendSome(Socket s, const void* data, std::size_t size) {
  return ::send(s, data, size, MSG_NOSIGNAL);
}

std::ptrdiff_t recvSome(Socket s, void* buf, std::size_t size) { return ::recv(s, buf, size, 0); }

bool connectPending(int err) { return err == EINPROGRESS; }

int socketError(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call reports 0.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::string lookupErrorText(int rc) { return gai_strerror(rc); }

int lastError() { return errno; }

Error errorOf(int code) { return Error::Sys(code); }

int pollSockets(PollItem* items, std::size_t count, int timeoutMs) {
  // A fixed array avoids an allocation per call; more than 8 items are refused.
  pollfd fds[8];
  if (count > 8) return -1;
  for (std::size_t i = 0; i < count; ++i) {
    fds[i] = {items[i].socket,
              static_cast<short>((items[i].events & kReadable ? POLLIN : 0) |
                                 (items[i].events & kWritable ? POLLOUT : 0)),
              0};
  }
  int n = ::poll(fds, count, timeoutMs);
  for (std::size_t i = 0; i < count; ++i) {
    short r = fds[i].revents;
    // 0x100 lies outside kReadable and kWritable, so a hang-up or error shows even if no event was
    // asked for.
    items[i].revents =
        static_cast<short>((r & POLLIN ? kReadable : 0) | (r & POLLOUT ? kWritable : 0) |
                           (r & (POLLERR | POLLHUP | POLLNVAL) ? 0x100 : 0));
  }
  return n;
}

// An eventfd is read and written through one descriptor, hence the single close in the destructor.
Waker::Waker() : read_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { write_ = read_; }

Waker::~Waker() {
  if (read_ >= 0) ::close(read_);
}

void Waker::wake() { eventfd_write(read_, 1); }

// One read resets the counter, however many wakes were added to it. Without a wake it returns at
// once, because the descriptor is non-blocking.
void Waker::drain() {
  eventfd_t v;
  eventfd_read(read_, &v);
}

}  // namespace base::net
