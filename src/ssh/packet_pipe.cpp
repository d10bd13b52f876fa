/*
 * Connects two packet endpoints in memory through one shared state under a single mutex. A write
 * copies its payload into the other side's queue and wakes waiting threads; a read blocks until
 * its own queue has a packet, an end closes or an interrupt applies. Both ends share ownership of
 * the state, so it outlives whichever is destroyed first.
 */
#include "ssh/packet_pipe.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ssh/messages.h"
#include "ssh/stream.h"

namespace ssh {
namespace {

const base::Error ErrPipeClosed = base::Error::New("ssh: packet pipe closed");

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> queue[2];  // queue[i]: packets waiting for end i to read
  bool closedBy[2] = {false, false};
  bool interrupted[2] = {false, false};
};

class PipeEnd final : public PacketConn, private ReaderSender {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side, bool interruptible)
      : state_(std::move(state)), side_(side), interruptible_(interruptible) {}
  ~PipeEnd() override { close(); }

  base::Error writePacket(std::span<const uint8_t> payload) override {
    std::lock_guard lock(state_->mu);
    if (state_->closedBy[side_]) return ErrPipeClosed;
    if (state_->closedBy[1 - side_]) return base::Error();  // like a socket: lost in transit
    state_->queue[1 - side_].emplace_back(payload.begin(), payload.end());
    // Both ends wait on this one condition variable, so notify_one could wake a thread whose
    // condition still fails and leave the right reader asleep.
    state_->cv.notify_all();
    return base::Error();
  }

  base::Result<Bytes> readPacket(ReadRole role) override {
    std::unique_lock lock(state_->mu);
    auto& q = state_->queue[side_];
    bool& interrupted = state_->interrupted[side_];
    const bool stoppable = role == ReadRole::kApplication;
    state_->cv.wait(lock, [&] {
      return !q.empty() || state_->closedBy[0] || state_->closedBy[1] || (stoppable && interrupted);
    });
    if (state_->closedBy[side_]) return ErrPipeClosed;
    // A queued packet wins over an interrupt, whose flag then stays set for a later application
    // read that finds the queue empty.
    if (q.empty() && stoppable && interrupted && !state_->closedBy[1 - side_]) {
      interrupted = false;
      return ErrInterrupted;
    }
    if (q.empty()) return ErrEOF;
    Bytes p = std::move(q.front());
    q.pop_front();
    ++read_;
    return p;
  }

  bool canInterruptRead() const override { return interruptible_; }
  void interruptRead() override {
    if (!interruptible_) return;
    std::lock_guard lock(state_->mu);
    state_->interrupted[side_] = true;
    state_->cv.notify_all();
  }

  void close() override {
    std::lock_guard lock(state_->mu);
    state_->closedBy[side_] = true;
    // Packets this end wrote stay in the other queue, for the peer to drain before ErrEOF.
    state_->queue[side_].clear();
    state_->cv.notify_all();
  }

  // Pipe writes never wait, so the reader's path is the same one.
  ReaderSender& readerSender() override { return *this; }
  base::Error send(std::span<const uint8_t> payload) override { return writePacket(payload); }

  base::Error sendUnimplemented() override {
    // The lock must end before writePacket, which takes the same non-recursive mutex.
    uint32_t seq;
    {
      std::lock_guard lock(state_->mu);
      // read_ already counts the packet being answered: after three reads it is 3, and 2 is sent.
      seq = read_ - 1;
    }
    return writePacket(Writer().byte(kMsgUnimplemented).u32(seq).bytes());
  }

 private:
  std::shared_ptr<PipeState> state_;
  int side_;
  bool interruptible_;
  uint32_t read_ = 0;
};

}  // namespace

std::pair<std::shared_ptr<PacketConn>, std::shared_ptr<PacketConn>> makePacketPipe(
    bool interruptible) {
  auto state = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(state, 0, interruptible),
          std::make_shared<PipeEnd>(state, 1, interruptible)};
}

}  // namespace ssh
