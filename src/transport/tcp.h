// TCP connections for the relay dial: a cancellable dial (the context bounds name resolution
// and connecting) and a socket connection with deadlines. TCP_NODELAY is set on every socket,
// since SSH traffic is small packets that must not wait for Nagle's algorithm.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "transport/conn.h"

namespace transport {

// Resolves a host name to IP address literals, in the order they should be tried.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

struct Dialer {
  // Empty: the system resolver. Addresses given as IP literals are never resolved.
  Resolver resolve;
};

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket.
  explicit TcpConn(base::net::Socket fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error write(std::span<const uint8_t> data) override;
  base::Error closeWrite() override;
  // Shuts the socket down, which wakes blocked calls; the descriptor is released only by the
  // destructor, so no concurrent call can act on a reused number.
  void close() override;

  // Network "tcp", the text "ip:port" ("[ip]:port" for IPv6).
  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }
  // A passed deadline fails the blocked or next call with ErrTimeout; the connection stays
  // usable once the deadline is moved.
  base::Error setReadDeadline(Deadline d) override;
  base::Error setWriteDeadline(Deadline d) override;
  // Interruptible reads (an SSH connection's read loop runs over this): the read's poll also
  // wakes on interruptRead.
  bool canInterruptRead() const override { return read_.wake.ok(); }
  base::Result<size_t> readInterruptible(std::span<uint8_t> buf) override;
  void interruptRead() override;

  // Hands the socket (non-blocking) to a new owner; this object is unusable afterwards.
  base::net::Socket release();

 private:
  struct Direction {
    Deadline deadline;
    base::net::Waker wake;  // interrupts a poll when the deadline changes
  };
  // Waits until the socket is ready for `events` or the direction's deadline passes (or, with
  // `interrupt`, until an interruptRead).
  base::Error waitReady(short events, Direction& dir, bool interrupt = false);
  base::Result<size_t> readSome(std::span<uint8_t> buf, bool interruptible);
  base::Error setDirDeadline(Direction& dir, Deadline d);

  base::net::Socket fd_;
  std::atomic<bool> closed_ = false;
  std::mutex mu_;  // guards the deadlines
  Direction read_;
  Direction write_;
  std::atomic<bool> interrupt_ = false;  // an interruptRead not yet consumed
  NetAddr local_;
  NetAddr remote_;
};

// Connects to `address` (host:port) over `network` ("tcp" any family, "tcp4", "tcp6"), trying
// the resolved addresses in order. The context's deadline and cancellation bound the whole dial.
// Errors read "dial tcp 127.0.0.1:1: connect: Connection refused" and the like; one ended by
// the context carries the context's error as its cause.
base::Result<std::unique_ptr<TcpConn>> dialTCP(const base::Context& ctx, std::string_view network,
                                               std::string_view address, const Dialer& dialer = {});

// For "tcp", tries IPv4 only first and falls back to any family (the IPv4 error is dropped);
// other networks are dialled unchanged. Both attempts share the context's deadline.
base::Result<std::unique_ptr<TcpConn>> dialPreferIPv4(const base::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view address,
                                                      const Dialer& dialer = {});

}  // namespace transport
