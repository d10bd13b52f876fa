// Internals shared by mux.cpp, mux_dispatch.cpp and channel.cpp. Not for other modules. The
// threading model as a whole is described in mux.h; this is how the code keeps it.
//
// Lock order: a channel's mutex may be held while taking the MuxCore mutex (to release a
// channel id), never the other way round. The ReadLoop's lock is the innermost: it is taken
// under channel and Mux locks, and nothing else is taken under it. No lock is held across a
// send.
//
// Sending: every send names its path through the Outlet it uses. Data, requests and channel
// opens go through MuxCore::appOutlet(), which may wait for a key exchange or for output
// space. Everything small that the connection owes the peer and that must never wait behind a
// stalled peer (EOF, CLOSE, window adjustments, replies, refusals) goes through
// MuxCore::controlOutlet(), which never waits, whichever thread sends it. The handlers of the
// read loop (run by whichever thread leads it, see read_loop.h) receive the ReaderOutlet, the
// same never-waiting path; they have no way to reach the waiting one.
//
// Waiting: every wait for something the read loop delivers goes through MuxCore::await on a
// WaitPoint, which drives the loop itself when nobody else does; every change that can end
// such a wait goes through WaitPoint::notify, which also reaches a leader blocked on the peer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "ssh/byte_queue.h"
#include "ssh/channel.h"
#include "ssh/mux.h"
#include "ssh/read_loop.h"
#include "ssh/receive_window.h"

namespace ssh {

struct IncomingChannel::Info {
  std::weak_ptr<detail::MuxCore> mux;
  std::string type;
  Bytes extra;
  uint32_t peerId = 0;
  uint32_t peerWindow = 0;
  uint32_t peerMaxPacket = 0;
  bool decided = false;
};

namespace detail {

class MuxCore;

// A way out for packets. A failed send ends the connection with its error.
class Outlet {
 public:
  virtual base::Error send(std::span<const uint8_t> packet) = 0;

 protected:
  ~Outlet() = default;
};

// Data, requests and opens of application threads: PacketConn::writePacket, which may wait.
class AppOutlet final : public Outlet {
 public:
  explicit AppOutlet(MuxCore& mux) : mux_(mux) {}
  base::Error send(std::span<const uint8_t> packet) override;

 private:
  MuxCore& mux_;
};

// The connection's ReaderSender, which never waits: for what the connection owes the peer.
class ControlOutlet : public Outlet {
 public:
  ControlOutlet(MuxCore& mux, ReaderSender& sender) : mux_(mux), sender_(sender) {}
  base::Error send(std::span<const uint8_t> packet) final;

 protected:
  ~ControlOutlet() = default;
  MuxCore& mux_;
  ReaderSender& sender_;
};

// The read loop's handlers: the control path, and the answer to an unknown message, which only
// the reading thread can give (it knows the packet's sequence number).
class ReaderOutlet final : public ControlOutlet {
 public:
  using ControlOutlet::ControlOutlet;
  base::Error sendUnimplemented();
};

// What one kind of waiter on an object (a channel's readers of a stream, its writers, ...; the
// Mux) waits on: they wait under the object's mutex through MuxCore::await. notify() is the only
// way to wake them: it wakes the followers and, when the read loop's leader is one of them blocked
// on the peer, interrupts its read so that it looks at its wait again. So a change made by another
// thread (a local close) reaches a waiter that is reading for everybody as surely as one that
// sleeps. Call it with or without the owner's mutex held.
class WaitPoint {
 public:
  explicit WaitPoint(MuxCore& mux) : mux_(mux) {}
  WaitPoint(const WaitPoint&) = delete;
  WaitPoint& operator=(const WaitPoint&) = delete;
  void notify();

 private:
  friend class MuxCore;
  // What the read loop's leader names as the object of its wait (ReadLoop::tryLead).
  const void* tag() const { return this; }
  MuxCore& mux_;
  std::condition_variable cv_;
};

// Sends the replies to a peer's requests in the order the requests arrived (RFC 4254 says
// replies come in request order), whatever order the application answers in. Whichever thread
// completes the head slot sends it and every ready slot after it; other threads only fill
// their slot, so no caller waits for another caller's write.
class ReplyOrder {
 public:
  // Requests may wait for their answers up to this many at a time: a peer that sends more
  // while the first stays unanswered would have us hold its refusals without end.
  static constexpr size_t kMaxPending = 1024;

  // The slot for the next request's answer; none when kMaxPending are waiting.
  std::optional<uint64_t> reserve();
  // Whoever sends, sends through its own outlet.
  void complete(uint64_t seq, Bytes packet, const std::function<void(const Bytes&)>& send);

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  uint64_t head_ = 0;
  std::deque<std::optional<Bytes>> slots_;
  bool sending_ = false;
};

// The protocol error for a peer past ReplyOrder::kMaxPending.
base::Error tooManyUnanswered();

// The pending answer to one incoming request; answers failure when dropped unanswered.
class PendingReply {
 public:
  using Send = std::function<base::Error(bool ok, std::span<const uint8_t> payload)>;
  explicit PendingReply(Send send) : send_(std::move(send)) {}
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  base::Error reply(bool ok, std::span<const uint8_t> payload);

 private:
  std::atomic<bool> done_{false};
  Send send_;
};

class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  ChannelCore(std::shared_ptr<MuxCore> mux, uint32_t localId, std::string type);

  // Sets the peer's side of an open channel (before the channel is shared).
  void setOpen(uint32_t remoteId, uint32_t window, uint32_t maxPacket, Bytes extra);
  // Blocks until the open is confirmed or refused, or the connection ends.
  base::Error waitOpen();

  // Reader-thread events. An error is a protocol violation that ends the connection.
  base::Error onOpenConfirm(uint32_t remoteId, uint32_t window, uint32_t maxPacket, Bytes extra);
  base::Error onOpenFailure(base::Error err);
  // `stream` 0 for data, 1 for standard error, -1 for other extended data.
  base::Error onData(int stream, std::span<const uint8_t> data);
  base::Error onWindowAdjust(uint32_t n);
  base::Error onEof();
  base::Error onClose();
  base::Error onRequest(std::string type, bool wantReply, Bytes payload);
  base::Error onReply(bool ok);
  void onConnectionLost(const base::Error& err);

  // Application calls (see Channel). With `interruptible`, a read that would wait returns
  // ErrInterrupted once interruptRead() was called (Stream::readInterruptible).
  base::Result<size_t> read(int stream, std::span<uint8_t> buf, bool interruptible = false);
  void interruptRead();
  base::Error write(int stream, std::span<const uint8_t> data);
  base::Error closeWrite();
  void close();
  base::Result<bool> sendRequest(std::string_view type, bool wantReply,
                                 std::span<const uint8_t> payload);
  base::Result<IncomingChannelRequest> acceptRequest();
  void discardStderr(size_t keep);
  void carry(std::shared_ptr<const WindowShared> inner);
  void paceSends();
  uint32_t pacedShare() const;
  size_t bufferedMemory() const;

  const std::string& type() const { return type_; }
  const Bytes& extraData() const { return extra_; }
  uint32_t peerMaxPacket() const { return peerMaxPacket_; }
  uint32_t localId() const { return localId_; }
  uint32_t remoteId() const { return remoteId_; }
  base::Event done() const { return done_; }
  bool peerClosed() const {
    std::lock_guard lock(mu_);
    return closeReceived_;
  }
  bool isOpen() const {
    std::lock_guard lock(mu_);
    return phase_ == Phase::kOpen;
  }

 private:
  enum class Phase { kOpening, kOpen, kRefused };

  bool closedLocked() const { return closeWanted_ || closeReceived_ || bool(connErr_); }
  // Waits under `lock` until `ready()`, driving the connection's read loop when nobody does.
  template <class Ready>
  void await(std::unique_lock<std::mutex>& lock, WaitPoint& point, Ready ready);
  // Starts a send that must precede our CLOSE; false when CLOSE is already due.
  bool beginSend();
  // Ends a send and sends a due EOF and CLOSE when no other send is in flight. Whoever ends
  // the last send in flight sends them, on the control path (they never wait).
  void endSend(std::unique_lock<std::mutex>& lock);
  void pump(std::unique_lock<std::mutex>& lock);
  // The window adjustment due after the consumer took data, applied to window_.
  uint32_t takeAdjust();
  void sendAdjust(uint32_t n);
  void sendControl(const Bytes& packet);
  // What a writer may send now: the peer's window less the part paceSends holds back.
  uint64_t sendableLocked() const;
  // A writer starts or ends waiting on the held-back part; the first one arms the stall check.
  void beginPacedWait();
  void endPacedWait();
  // The stall check on the timer thread: moves to the next larger share once the peer has
  // granted nothing for the current step's stall while a writer waited.
  void checkPaceStall();
  void armStallCheck(std::chrono::steady_clock::time_point when);
  void completeReply(uint64_t seq, bool ok);

  std::shared_ptr<MuxCore> mux_;
  const uint32_t localId_;
  const std::string type_;
  // Fixed once open (written before the open is published under mu_).
  uint32_t remoteId_ = 0;
  uint32_t peerMaxPacket_ = 0;
  Bytes extra_;

  mutable std::mutex mu_;
  // The waits on everything below, one point per kind of waiter, so that data, a window
  // adjustment or a request wakes only the threads it concerns (a session's proxy has a thread
  // on each: a wake-up per packet for every one of them was most of its cost). What ends every
  // wait (end of file, close, a lost connection) and the rare events go to all of them.
  WaitPoint readers_[2]{WaitPoint(*mux_), WaitPoint(*mux_)};  // data, stderr
  WaitPoint writers_{*mux_};                                  // window space
  WaitPoint requestWaiters_{*mux_};                           // acceptRequest
  WaitPoint others_{*mux_};                                   // the open, a request's reply
  void notifyAll();
  Phase phase_ = Phase::kOpening;
  base::Error openErr_;
  base::Error connErr_;
  uint64_t remoteWindow_ = 0;
  // paceSends (sendableLocked): the step it is at (past the last: not pacing), the window it
  // is a share of, and the stall check that widens it.
  uint32_t paceStep_ = std::numeric_limits<uint32_t>::max();
  uint64_t peerWindowMax_ = 0;  // the largest window the peer granted at any time
  int pacedWaiters_ = 0;
  bool stallCheckArmed_ = false;
  std::chrono::steady_clock::time_point stallSince_{};  // the wait's start or the last grant
  ReceiveWindow window_;
  ByteQueue in_[2];  // data, stderr
  // After discardStderr: standard error is credited back to the window as it arrives and at
  // most stderrKeep_ bytes of it are kept for a reader.
  bool stderrDiscarded_ = false;
  size_t stderrKeep_ = 0;
  bool eofReceived_ = false;
  bool closeReceived_ = false;
  bool eofWanted_ = false;
  bool eofSent_ = false;
  bool closeWanted_ = false;
  bool closeSent_ = false;
  bool closeWritten_ = false;
  bool closedByUs_ = false;  // our close() came before the peer's CLOSE
  int inflight_ = 0;
  std::deque<IncomingChannelRequest> requests_;
  bool awaitingReply_ = false;
  std::optional<bool> reply_;
  bool readInterrupt_ = false;  // an interruptRead for stream 0 not yet consumed
  base::Event done_;

  std::mutex writeMu_[2];  // one writer per stream at a time; guards writeBuf_
  Bytes writeBuf_[2];
  std::mutex requestMu_;  // one outgoing request with reply at a time
  ReplyOrder replies_;
};

// Shared by every handle of a channel; closes the channel when the last handle goes.
struct ChannelOwner {
  explicit ChannelOwner(std::shared_ptr<ChannelCore> c) : core(std::move(c)) {}
  ~ChannelOwner() { core->close(); }
  std::shared_ptr<ChannelCore> core;
};

class MuxCore : public std::enable_shared_from_this<MuxCore> {
 public:
  MuxCore(std::shared_ptr<PacketConn> conn, MuxConfig config);

  const MuxConfig& config() const { return config_; }
  ReceiveWindow::Limits windowLimits() const;
  WindowShared& windowShared() { return *windowShared_; }
  std::shared_ptr<const WindowShared> windowSharedHandle() const { return windowShared_; }
  // The send path of application threads for data, requests and opens (never of the reader
  // thread); it may wait.
  Outlet& appOutlet() { return appOutlet_; }
  // The send path that never waits, for any thread (see the notes at the top).
  ControlOutlet& controlOutlet() { return readerOutlet_; }
  // Ends the connection with `err` (the first error wins) and wakes everybody.
  void fail(base::Error err);
  base::Error err() const;
  base::Event done() const { return done_; }
  // Frees a channel id once both CLOSEs went through.
  void releaseChannel(uint32_t id, const ChannelCore* core);

  // The standing reader thread (mux_dispatch.cpp): drives the read loop whenever no
  // application thread does.
  void run();
  enum class Step {
    kMore,     // read on (or look at the wait again)
    kHandOff,  // a key exchange began: the standing reader must read until it is over
    kEnded,    // the connection ended
  };
  // Reads one packet and dispatches it (the leader only, in its role).
  Step step(ReadRole role);
  ReadLoopStats readLoopStats() const {
    return {appPackets_.load(std::memory_order_relaxed),
            standingPackets_.load(std::memory_order_relaxed),
            wakingPackets_.load(std::memory_order_relaxed)};
  }
  // Waits under `lock` (on its mutex, at `point`) until `ready()`. Meanwhile, whenever nobody
  // drives the read loop, drives it: reads and dispatches packets for every channel until
  // `ready()`, then lets go. `keep()` gives what keeps the mutex and `point` alive while another
  // thread wakes this one.
  template <class Ready, class Keep>
  void await(std::unique_lock<std::mutex>& lock, WaitPoint& point, Keep keep, Ready ready);

  base::Result<GlobalReply> sendGlobalRequest(std::string_view name, bool wantReply,
                                              std::span<const uint8_t> payload);
  base::Result<IncomingGlobalRequest> acceptGlobalRequest();
  base::Result<Channel> openChannel(std::string_view type, std::span<const uint8_t> extra);
  void registerChannelType(std::string type);
  base::Result<IncomingChannel> acceptChannel(std::string_view type);
  base::Result<Channel> acceptIncoming(IncomingChannel::Info& info, std::span<const uint8_t> extra);
  base::Error rejectIncoming(const IncomingChannel::Info& info, uint32_t reason,
                             std::string_view message, Outlet& out);

 private:
  // mux_dispatch.cpp
  base::Error dispatch(Bytes packet, ReaderOutlet& out);
  base::Error handleGlobalRequest(Reader& r, ReaderOutlet& out);
  base::Error handleGlobalReply(bool ok, Reader& r);
  base::Error handleChannelOpen(Reader& r, ReaderOutlet& out);
  base::Error handleChannelMessage(uint8_t msg, Bytes packet);
  std::shared_ptr<ChannelCore> lookup(uint32_t id);
  void completeGlobalReply(uint64_t seq, bool ok, std::span<const uint8_t> payload, Outlet& out);

  // await on the Mux's own lock and wait point.
  template <class Ready>
  void awaitLocked(std::unique_lock<std::mutex>& lock, Ready ready) {
    await(
        lock, waiters_, [this] { return std::shared_ptr<void>(shared_from_this()); }, ready);
  }
  friend class WaitPoint;
  // Makes the leader return from its wait for the peer when it waits on `tag` and is not the
  // calling thread (which looks at its wait anyway once it has dispatched).
  void interruptLeaderFor(const void* tag);
  // The leader after a packet: the tag of a follower it woke (ReadLoop::takeWoken), counted.
  const void* takeWoken();

  // Adds a channel to the table under a free id; fails once the connection has ended.
  base::Result<std::shared_ptr<ChannelCore>> addChannel(
      std::string type, const std::function<void(ChannelCore&)>& init);

  friend class AppOutlet;
  friend class ControlOutlet;
  friend class ReaderOutlet;

  const std::shared_ptr<PacketConn> conn_;
  const MuxConfig config_;
  AppOutlet appOutlet_{*this};
  ReaderOutlet readerOutlet_{*this, conn_->readerSender()};
  // Shared with the windows of a channel that carries this connection (ReceiveWindow::carry).
  std::shared_ptr<WindowShared> windowShared_ =
      std::make_shared<WindowShared>(config_.maxConnectionWindowGrowth);
  ReadLoop loop_;
  std::atomic<uint64_t> appPackets_{0};
  std::atomic<uint64_t> standingPackets_{0};
  std::atomic<uint64_t> wakingPackets_{0};
  base::Event done_;

  mutable std::mutex mu_;
  WaitPoint waiters_{*this};  // for everything below
  bool failed_ = false;
  base::Error err_;
  std::vector<std::shared_ptr<ChannelCore>> channels_;  // index: local id
  std::map<std::string, std::deque<IncomingChannel>, std::less<>> opens_;
  std::deque<IncomingGlobalRequest> globalRequests_;
  bool awaitingReply_ = false;
  std::optional<GlobalReply> reply_;

  std::mutex requestMu_;  // one outgoing global request with reply at a time
  ReplyOrder globalReplies_;
};

template <class Ready, class Keep>
void MuxCore::await(std::unique_lock<std::mutex>& lock, WaitPoint& point, Keep keep, Ready ready) {
  if (!loop_.appMayLead()) {
    point.cv_.wait(lock, ready);
    return;
  }
  ReadLoop::Waiter self;
  while (!ready()) {
    if (loop_.tryLead(point.tag())) {
      Step s = Step::kMore;
      const void* woken = nullptr;
      do {
        lock.unlock();
        s = step(ReadRole::kApplication);
        woken = takeWoken();
        lock.lock();
      } while (s == Step::kMore && !ready() && !woken);
      const bool satisfied = ready();
      lock.unlock();
      if (s == Step::kHandOff) {
        loop_.handOff();  // and wait like any follower until the exchange is over
      } else if (woken && !satisfied && s == Step::kMore) {
        loop_.handTo(woken);  // to the thread that wants what arrives; this one follows
      } else {
        loop_.release(/*wakeFollower=*/false);
      }
      lock.lock();
      continue;
    }
    if (!self.mu) self = ReadLoop::Waiter{keep(), lock.mutex(), &point.cv_, point.tag()};
    loop_.follow(self);
    point.cv_.wait(lock, [&] { return ready() || loop_.mayLead(); });
    if (auto next = loop_.unfollow(self, ready())) {
      lock.unlock();
      ReadLoop::wake(*next);
      lock.lock();
    }
  }
}

template <class Ready>
void ChannelCore::await(std::unique_lock<std::mutex>& lock, WaitPoint& point, Ready ready) {
  mux_->await(
      lock, point, [this] { return std::shared_ptr<void>(shared_from_this()); }, ready);
}

}  // namespace detail
}  // namespace ssh
