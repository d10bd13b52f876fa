// Streams over sockets: TCP (with TCP_NODELAY, since SSH packets are small and latency-bound)
// and Unix socket pairs, plus a loopback TCP listener for tests and local servers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "ssh/stream.h"

namespace ssh {

// A Stream over a connected socket descriptor, which it owns.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd);
  // Releases the descriptor (the only place it is closed, so a concurrent call never acts on a
  // reused number).
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error write(std::span<const uint8_t> data) override;
  size_t tryWrite(std::span<const uint8_t> data) override;
  // shutdown(SHUT_WR).
  base::Error closeWrite() override;
  // shutdown(SHUT_RDWR): wakes blocked reads and writes in other threads, which then see end of
  // stream or an error.
  void close() override;

  // Interruptible reads wait in poll on the socket and an eventfd that interruptRead signals.
  bool canInterruptRead() const override { return wakeFd_ >= 0; }
  base::Result<size_t> readInterruptible(std::span<uint8_t> buf) override;
  void interruptRead() override;

  int fd() const { return fd_; }

 private:
  int fd_;
  int wakeFd_;
  std::atomic<bool> closed_ = false;
};

// Connects to host:port (names resolved, every address tried in turn), failing after
// `timeout` per attempt. Sets TCP_NODELAY.
base::Result<std::unique_ptr<SocketStream>> dialTCP(const std::string& host, uint16_t port,
                                                    std::chrono::milliseconds timeout);

// Two connected Unix stream sockets.
base::Result<std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>>>
socketStreamPair();

// A TCP listener on 127.0.0.1.
class LoopbackListener {
 public:
  // Binds 127.0.0.1:`port` (0: any free port).
  static base::Result<std::unique_ptr<LoopbackListener>> listen(uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, with TCP_NODELAY set. Fails once close() was called.
  base::Result<std::unique_ptr<SocketStream>> accept();
  // Wakes a blocked accept; later accepts fail.
  void close();

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
  std::atomic<bool> closed_ = false;
};

}  // namespace ssh
