#include "master/version_limit.h"

#include <string>

namespace master {

namespace {

class VersionLimitConn final : public transport::Conn {
 public:
  VersionLimitConn(std::unique_ptr<transport::Conn> conn, base::Error late)
      : conn_(std::move(conn)), late_(std::move(late)) {}

  // Only the SSH layer's one reader at a time reads, so the scan state needs no lock.
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    return scanned(buf, conn_->read(buf));
  }
  // Interruptible reads let the SSH connection's application threads read for themselves
  // instead of through its standing reader thread (a hand-off between threads per packet).
  bool canInterruptRead() const override { return conn_->canInterruptRead(); }
  base::Result<size_t> readInterruptible(std::span<uint8_t> buf) override {
    return scanned(buf, conn_->readInterruptible(buf));
  }
  void interruptRead() override { conn_->interruptRead(); }
  base::Error write(std::span<const uint8_t> data) override { return conn_->write(data); }
  base::Error closeWrite() override { return conn_->closeWrite(); }
  void close() override { conn_->close(); }

  transport::NetAddr localAddr() const override { return conn_->localAddr(); }
  transport::NetAddr remoteAddr() const override { return conn_->remoteAddr(); }
  base::Error setDeadline(transport::Deadline d) override { return conn_->setDeadline(d); }
  base::Error setReadDeadline(transport::Deadline d) override { return conn_->setReadDeadline(d); }
  base::Error setWriteDeadline(transport::Deadline d) override {
    return conn_->setWriteDeadline(d);
  }

 private:
  base::Result<size_t> scanned(std::span<uint8_t> buf, base::Result<size_t> n) {
    if (arrived_) return n;
    if (!n) return base::is(n.error(), transport::ErrTimeout) ? late_ : n.error();
    for (size_t i = 0; i < *n && !arrived_; ++i) scan(buf[i]);
    if (arrived_) conn_->setReadDeadline(std::nullopt);
    return n;
  }

  // Lines before the version line (a relay may send some) keep the limit; only the first
  // four bytes of each line matter.
  void scan(uint8_t b) {
    if (b == '\n') {
      arrived_ = head_ == "SSH-";
      head_.clear();
    } else if (head_.size() < 4) {
      head_ += static_cast<char>(b);
    }
  }

  std::unique_ptr<transport::Conn> conn_;
  base::Error late_;
  std::string head_;
  bool arrived_ = false;
};

}  // namespace

std::unique_ptr<transport::Conn> limitUntilVersion(std::unique_ptr<transport::Conn> conn,
                                                   transport::Deadline deadline, base::Error late) {
  conn->setReadDeadline(deadline);
  return std::make_unique<VersionLimitConn>(std::move(conn), std::move(late));
}

}  // namespace master
