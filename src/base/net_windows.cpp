// Winsock 2 behind base/net.h. Built only for Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/net.h"

namespace base::net {

namespace {

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

// Winsock's codes as the POSIX ones the callers test, and the texts the POSIX build shows.
struct Mapped {
  // The key for lastError() and socketError(), which turn a Winsock code into the errno value
  // beside it.
  int wsa;
  // The key for errorOf(), which receives codes that are already translated.
  int posix;
  // Fixed English wording, where the system's own message may come in the user's language.
  const char* text;
};
// Searched from the top in both directions, so the first matching row wins. Codes without a row
// pass through unchanged. The last row maps ECANCELED to itself, which gives errorOf() a text for
// it.
constexpr Mapped kErrors[] = {
    {WSAEINTR, EINTR, "interrupted system call"},
    {WSAEWOULDBLOCK, EWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "operation now in progress"},
    {WSAEALREADY, EALREADY, "operation already in progress"},
    {WSAEADDRINUSE, EADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "cannot assign requested address"},
    {WSAENETDOWN, ENETDOWN, "network is down"},
    {WSAENETUNREACH, ENETUNREACH, "network is unreachable"},
    {WSAECONNABORTED, ECONNABORTED, "software caused connection abort"},
    {WSAECONNRESET, ECONNRESET, "connection reset by peer"},
    {WSAENOBUFS, ENOBUFS, "no buffer space available"},
    {WSAENOTCONN, ENOTCONN, "transport endpoint is not connected"},
    {WSAETIMEDOUT, ETIMEDOUT, "connection timed out"},
    {WSAECONNREFUSED, ECONNREFUSED, "connection refused"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "no route to host"},
    {WSAEMFILE, EMFILE, "too many open files"},
    {WSAEACCES, EACCES, "permission denied"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "address family not supported by protocol"},
    {WSAENOTSOCK, ENOTSOCK, "socket operation on non-socket"},
    {ECANCELED, ECANCELED, "operation canceled"},
};

// Gives the system's message for a code as UTF-8 on one line, or a text with the number when the
// system has none.
std::string windowsText(int code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function allocates the text and stores its address through the fifth
  // argument, hence the cast of a pointer to a pointer; LocalFree below releases it.
  // IGNORE_INSERTS leaves placeholders such as %1 alone, since no arguments are passed for them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0) {
    // The first call only measures. n does not count the terminator, so neither does len, and the
    // string gets no trailing NUL.
    int len =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    // System messages end in a full stop and a line break, which would look wrong inside a longer
    // error: "Access is denied." with its CR and LF becomes "Access is denied".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
      out.pop_back();
    }
  }
  // text is still null if no message was found, which LocalFree accepts.
  LocalFree(text);
  if (out.empty()) out = "Winsock error " + std::to_string(code);
  return out;
}

}  // namespace

// Threads that arrive during the first call wait in call_once until result is set, so none reads
// it half written.
Error startup() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    WSADATA data{};
    // WSAStartup returns its error code directly; WSAGetLastError cannot be used before it has
    // succeeded.
    if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
      result = Error::New("WSAStartup: " + windowsText(rc));
    }
  });
  return result;
}

Socket tcpSocket(int family, bool nonBlocking) {
  // Sockets from WSASocketW without WSA_FLAG_OVERLAPPED-less quirks; not inheritable.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (nonBlocking) setNonBlocking(s);
  return s;
}

Socket acceptSocket(Socket listener) {
  SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  // accept() takes no flags, so inheritance is switched off in a separate step.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Accepted sockets take over the listener's non-blocking mode on Windows; the streams
  // made from them block.
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);
  return s;
}

void closeSocket(Socket s) { ::closesocket(raw(s)); }

SpareDescriptor::SpareDescriptor() = default;
SpareDescriptor::~SpareDescriptor() = default;
bool SpareDescriptor::shedOne(Socket) { return false; }

void setNonBlocking(Socket s) {
  u_long on = 1;
  ::ioctlsocket(raw(s), FIONBIO, &on);
}

void setNoDelay(Socket s) {
  BOOL one = TRUE;
  ::setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setReuseAddr(Socket s) {
  // Windows' SO_REUSEADDR lets a second listener take a live port; exclusive use keeps the
  // POSIX meaning of a port in use, and a port in TIME_WAIT binds anyway there.
  BOOL one = TRUE;
  ::setsockopt(raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
}

int shutdownBoth(Socket s) { return ::shutdown(raw(s), SD_BOTH) == 0 ? 0 : -1; }
int shutdownWrite(Socket s) { return ::shutdown(raw(s), SD_SEND) == 0 ? 0 : -1; }

std::ptrdiff_t sendSome(Socket s, const void* data, std::size_t size) {
  // Winsock takes the length as an int, so one call moves at most 1 GiB. Of a 3 GiB buffer it
  // sends 1 GiB or less, and the caller must go on from the returned count.
  int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  int n = ::send(raw(s), static_cast<const char*>(data), chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t recvSome(Socket s, void* buf, std::size_t size) {
  // The same limit as in sendSome(); a result of 0 means that the peer has finished sending.
  int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  int n = ::recv(raw(s), static_cast<char*>(buf), chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// err has been through lastError(), so WSAEWOULDBLOCK arrives here as EWOULDBLOCK.
bool connectPending(int err) { return err == EWOULDBLOCK || err == EINPROGRESS; }

int socketError(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return lastError();
  }
  // SO_ERROR delivers a raw Winsock code in err, so it needs the same translation as lastError():
  // WSAECONNREFUSED becomes ECONNREFUSED. A value of 0, no error, matches no row and is returned
  // as it is.
  for (const auto& m : kErrors) {
    if (m.wsa == err) return m.posix;
  }
  return err;
}

std::string lookupErrorText(int rc) { return gai_strerrorA(rc); }

// Winsock keeps this code per thread, and a later call may replace it, so read it straight after
// the failure.
int lastError() {
  const int code = WSAGetLastError();
  for (const auto& m : kErrors) {
    if (m.wsa == code) return m.posix;
  }
  return code;
}

Error errorOf(int code) {
  for (const auto& m : kErrors) {
    if (m.posix == code) return Error::SysText(code, m.text);
  }
  // A code without a row is still the Winsock number that lastError() passed through, so the
  // system can be asked for its text.
  return Error::SysText(code, windowsText(code));
}

// select() rather than WSAPoll: WSAPoll does not report a failed connect on many Windows
// versions (nor promptly under wine), while select() puts it into the exception set.
int pollSockets(PollItem* items, std::size_t count, int timeoutMs) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (std::size_t i = 0; i < count; ++i) {
    if (items[i].events & kReadable) FD_SET(raw(items[i].socket), &readable);
    if (items[i].events & kWritable) FD_SET(raw(items[i].socket), &writable);
    // Every socket is watched for failure, whatever events it asked for, because a refused connect
    // appears only in this set.
    FD_SET(raw(items[i].socket), &failed);
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A negative
  // timeout does not use tv; the null pointer below waits without bound.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (::select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &tv) == SOCKET_ERROR) {
    return -1;
  }
  // Items are counted afresh because select() counts a socket once for each set it is in, so one
  // that is both readable and writable would count twice.
  int ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const SOCKET s = raw(items[i].socket);
    items[i].revents = static_cast<short>((FD_ISSET(s, &readable) ? kReadable : 0) |
                                          (FD_ISSET(s, &writable) ? kWritable : 0) |
                                          (FD_ISSET(s, &failed) ? 0x100 : 0));
    if (items[i].revents != 0) ++ready;
  }
  return ready;
}

// The wake-up is a UDP socket on loopback that is connected to
// itself: a datagram sent to it makes it readable.
Waker::Waker() {
  // A Waker may be the first user of Winsock, so it starts the library itself. On this and the
  // later early returns both sockets stay kNoSocket and ok() is false.
  if (startup()) return;
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // The order is fixed: bind with port 0 lets the system choose a free port, getsockname writes
  // that port into addr, and connect then aims the socket at its own address. Once connected, it
  // takes datagrams from that address only.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return;
  }
  // Non-blocking mode is what ends the loop in drain() when the queue is empty.
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  read_ = write_ = s;
}

Waker::~Waker() {
  // read_ and write_ are the same socket, so it is closed once.
  if (read_ != kNoSocket) ::closesocket(raw(read_));
}

void Waker::wake() {
  const char byte = 1;
  ::send(raw(write_), &byte, 1, 0);
}

void Waker::drain() {
  char buf[64];
  // Each wake() queued its own datagram and one recv takes one of them, so reading goes on until
  // none is left.
  while (::recv(raw(read_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace base::net
