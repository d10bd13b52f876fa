// Sockets as the platform offers them: BSD sockets on POSIX, Winsock on Windows. The
// transport and SSH layers use these few calls instead of the system's own, so that one
// implementation of TCP dialling, listening and stream I/O serves both. net_posix.cpp and
// net_windows.cpp implement them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace base::net {

// A socket: the file descriptor on POSIX, the SOCKET value on Windows.
#ifdef _WIN32
using Socket = std::uintptr_t;
inline constexpr Socket kNoSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Prepares the socket library (WSAStartup on Windows) once; later calls return the first
// result.
Error startup();

// A new TCP socket of `family` that child processes do not inherit; kNoSocket on failure
// (lastError() says why).
Socket tcpSocket(int family, bool nonBlocking);
// The next connection on a listening socket (not inherited by children); kNoSocket on
// failure.
Socket acceptSocket(Socket listener);
void closeSocket(Socket s);
void setNonBlocking(Socket s);
void setNoDelay(Socket s);
void setReuseAddr(Socket s);
// shutdown() for both directions or for sending only; 0 or -1.
int shutdownBoth(Socket s);
int shutdownWrite(Socket s);
// send and recv without SIGPIPE; the count or -1.
std::ptrdiff_t sendSome(Socket s, const void* data, std::size_t size);
std::ptrdiff_t recvSome(Socket s, void* buf, std::size_t size);
// Whether a non-blocking connect that failed with `err` (a lastError() value) goes on in the
// background (EINPROGRESS on POSIX, WSAEWOULDBLOCK on Windows).
bool connectPending(int err);
// The pending error of a socket whose non-blocking connect finished (SO_ERROR).
int socketError(Socket s);

// The text of a getaddrinfo() result code.
std::string lookupErrorText(int rc);

// The error of the last failed call, as a POSIX errno value where one fits (EINTR, EAGAIN,
// EINPROGRESS, ECONNABORTED, ECONNREFUSED, …) so that callers test one set of codes.
int lastError();
// The error for such a code, with the usual English text.
Error errorOf(int code);

// Readiness of several sockets (poll, or select on Windows). Events are kReadable and kWritable;
// revents reports them and also hang-ups and errors (as any non-zero value).
inline constexpr short kReadable = 0x0001;
inline constexpr short kWritable = 0x0004;
struct PollItem {
  Socket socket;
  short events;
  short revents;
};
// The number of ready items, 0 after `timeoutMs` (-1 waits without bound), -1 on error.
int pollSockets(PollItem* items, std::size_t count, int timeoutMs);

// A descriptor held in reserve for a listener that runs out of descriptors (EMFILE, ENFILE):
// giving it up for a moment lets the listener take the next waiting connection off its queue
// and close it, so that client learns at once instead of waiting in the queue, and the
// listener does not spin on a queue it cannot empty. Windows has no such per-process limit on
// sockets; there it holds nothing and shedOne() is always false.
class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  // Accepts and closes one waiting connection of `listener`; false when it could not (no
  // spare held, or no connection waiting).
  bool shedOne(Socket listener);

 private:
  int fd_ = -1;
};

// A pollable wake-up: wake() makes pollable() readable until drain().
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return read_ != kNoSocket; }
  Socket pollable() const { return read_; }
  void wake();
  void drain();

 private:
  Socket read_ = kNoSocket;
  Socket write_ = kNoSocket;
};

}  // namespace base::net
