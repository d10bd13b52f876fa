// A stream connection shown under other addresses: the WebSocket stream reports the relay's
// host part as its remote address instead of whatever socket lies underneath.
#pragma once

#include <memory>

#include "transport/conn.h"

namespace transport {

// Wraps an owned connection and changes only what it reports as its two addresses. Reads, writes,
// interrupts, deadlines and closing go straight to the wrapped connection, so their results and
// blocking behaviour are those of the inner one. The addresses are fixed at construction and never
// consulted for I/O.
class addrConn final : public Conn {
 public:
  addrConn(std::unique_ptr<Conn> conn, NetAddr local, NetAddr remote)
      : conn_(std::move(conn)), local_(std::move(local)), remote_(std::move(remote)) {}

  base::Result<size_t> read(std::span<uint8_t> buf) override { return conn_->read(buf); }
  bool canInterruptRead() const override { return conn_->canInterruptRead(); }
  base::Result<size_t> readInterruptible(std::span<uint8_t> buf) override {
    return conn_->readInterruptible(buf);
  }
  void interruptRead() override { conn_->interruptRead(); }
  base::Error write(std::span<const uint8_t> data) override { return conn_->write(data); }
  base::Error closeWrite() override { return conn_->closeWrite(); }
  void close() override { conn_->close(); }

  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }
  base::Error setDeadline(Deadline d) override { return conn_->setDeadline(d); }
  base::Error setReadDeadline(Deadline d) override { return conn_->setReadDeadline(d); }
  base::Error setWriteDeadline(Deadline d) override { return conn_->setWriteDeadline(d); }

  // The reference stays owned by this object and must not outlive it; reading through it takes
  // bytes from the same stream.
  Conn& wrapped() const { return *conn_; }

 private:
  std::unique_ptr<Conn> conn_;
  NetAddr local_;
  NetAddr remote_;
};

}  // namespace transport
