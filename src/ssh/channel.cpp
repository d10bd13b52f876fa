/*
 * Runs one SSH channel over a multiplexed connection. The peer's messages change the state under
 * mu_ and wake waiters, while application threads block in reads, writes and requests until that
 * state lets them go on. Packets are sent with mu_ released: a sender first counts itself in
 * inflight_, and when the last one finishes, pump sends an EOF or CLOSE that has come due. Bytes
 * the application consumes are credited to the receive window and granted back to the peer. The
 * public classes at the end only forward to the shared core.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/timers.h"
#include "ssh/messages.h"
#include "ssh/mux_internal.h"

namespace ssh {

const base::Error ErrChannelClosed = base::Error::New("ssh: channel closed");
const base::Error ErrWriteAfterEof = base::Error::New("ssh: write after EOF");

namespace {

// The largest value a 32-bit window field can hold. The sums are made in 64 bits, so they can be
// clamped to it without wrapping.
constexpr uint64_t kMaxWindow = 0xffffffffu;

// The shares of the peer's window paceSends keeps in flight, in eighths, and how long the peer
// may leave a writer held back at each without granting anything before the next applies.
// An eighth keeps OpenSSH's client, which grants every few packets it has written out, at
// full speed with little buffered; a client that grants only after a larger part of its
// window (Dropbear's needs more than an eighth) gets five eighths after a short stall; one that
// waits for the whole window gets it after a longer one.
struct PaceStep {
  uint32_t eighths;
  std::chrono::milliseconds stall;
};
constexpr PaceStep kPaceSteps[] = {{1, std::chrono::milliseconds(50)},
                                   {5, std::chrono::milliseconds(250)}};
// A step past the last one: not pacing.
constexpr bool pacing(uint32_t step) { return step < std::size(kPaceSteps); }

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

Bytes channelMessage(uint8_t msg, uint32_t remoteId) {
  return Writer().byte(msg).u32(remoteId).bytes();
}

}  // namespace

namespace detail {

// window_ is built through mux_, because the parameter has been moved from by then; mux_ must
// therefore stay declared before window_.
ChannelCore::ChannelCore(std::shared_ptr<MuxCore> mux, uint32_t localId, std::string type)
    : mux_(std::move(mux)),
      localId_(localId),
      type_(std::move(type)),
      window_(mux_->windowLimits(), mux_->windowShared()) {}

// For changes that can end any kind of wait: open, EOF, close or a lost connection. Each waiter
// checks its own condition again, so a needless wake does no harm.
void ChannelCore::notifyAll() {
  for (WaitPoint* p : {&readers_[0], &readers_[1], &writers_, &requestWaiters_, &others_}) {
    p->notify();
  }
}

void ChannelCore::setOpen(uint32_t remoteId, uint32_t window, uint32_t maxPacket, Bytes extra) {
  remoteId_ = remoteId;
  remoteWindow_ = window;
  // The first window is also the largest seen so far, and the paced shares are computed from that
  // maximum.
  peerWindowMax_ = window;
  peerMaxPacket_ = maxPacket;
  extra_ = std::move(extra);
  phase_ = Phase::kOpen;
}

// An open channel is reported as success even if the connection has been lost since; later calls
// then return that error.
base::Error ChannelCore::waitOpen() {
  std::unique_lock lock(mu_);
  await(lock, others_, [&] { return phase_ != Phase::kOpening || bool(connErr_); });
  if (phase_ == Phase::kOpen) return base::Error();
  return phase_ == Phase::kRefused ? openErr_ : connErr_;
}

base::Error ChannelCore::onOpenConfirm(uint32_t remoteId, uint32_t window, uint32_t maxPacket,
                                       Bytes extra) {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::kOpening) {
    return base::Error::Wrap(fmt::format("ssh: protocol error: unexpected open confirmation "
                                         "for channel {}",
                                         localId_),
                             ErrProtocol);
  }
  // With a maximum packet size of zero the peer could accept no data at all, so the open is
  // treated as a protocol error.
  if (maxPacket == 0) {
    return base::Error::Wrap("ssh: protocol error: maximum packet size 0", ErrProtocol);
  }
  setOpen(remoteId, window, maxPacket, std::move(extra));
  notifyAll();
  return base::Error();
}

base::Error ChannelCore::onOpenFailure(base::Error err) {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::kOpening) {
    return base::Error::Wrap(
        fmt::format("ssh: protocol error: unexpected open failure for channel {}", localId_),
        ErrProtocol);
  }
  phase_ = Phase::kRefused;
  openErr_ = std::move(err);
  notifyAll();
  return base::Error();
}

// Stream 0 is standard output, 1 is standard error, and a negative number marks data that no
// reader wants. All of it is charged to the receive window first, wanted or not, because the peer
// has spent that credit.
base::Error ChannelCore::onData(int stream, std::span<const uint8_t> data) {
  const size_t len = data.size();
  uint32_t adjust = 0;
  int wake = -1;  // the stream whose readers may be waiting
  {
    std::lock_guard lock(mu_);
    // The length is checked before the cast, so that a huge size cannot be cut down to a small one
    // that fits the window.
    if (len > UINT32_MAX || !window_.arrived(static_cast<uint32_t>(len))) {
      return base::Error::Wrap(
          fmt::format("ssh: protocol error: peer sent {} bytes on channel {} with a window of {}",
                      len, localId_, window_.credit()),
          ErrProtocol);
    }
    if (len == 0) return base::Error();
    const bool unread = stream < 0 || closeWanted_ || eofReceived_ || closeReceived_;
    if (unread || (stream == 1 && stderrDiscarded_)) {
      // Nobody will read it, or it must not hold the window: count it as consumed so the
      // peer's window keeps moving.
      window_.consumed(static_cast<uint32_t>(len));
      // A message is kept whole or dropped whole: with a limit of 100 and 80 bytes unread, 20 more
      // are stored but 30 more are not.
      if (!unread && in_[1].size() + len <= stderrKeep_) {
        if (in_[1].empty()) wake = 1;
        in_[1].append(data);
      }
      adjust = takeAdjust();
      // The send is begun under the same lock that took the adjustment, so our CLOSE cannot go out
      // ahead of it. If the channel is already closing, the adjustment is dropped.
      if (adjust != 0 && !beginSend()) adjust = 0;
    } else {
      // Readers wait only on an empty queue; waking them after the unlock spares them
      // blocking again on the mutex we still hold.
      if (in_[stream].empty()) wake = stream;
      in_[stream].append(data);
    }
  }
  if (wake >= 0) readers_[wake].notify();
  if (adjust != 0) sendAdjust(adjust);
  return base::Error();
}

base::Error ChannelCore::onWindowAdjust(uint32_t n) {
  std::lock_guard lock(mu_);
  remoteWindow_ = std::min(remoteWindow_ + n, kMaxWindow);
  peerWindowMax_ = std::max(peerWindowMax_, remoteWindow_);
  // Any grant restarts the stall clock, so only a peer that grants nothing for a full stall moves
  // a held-back writer to the next share.
  if (pacedWaiters_ > 0) stallSince_ = std::chrono::steady_clock::now();
  writers_.notify();
  return base::Error();
}

// Data already queued stays readable; readers see the end of the stream only once the queue is
// empty.
base::Error ChannelCore::onEof() {
  std::lock_guard lock(mu_);
  eofReceived_ = true;
  notifyAll();
  return base::Error();
}

base::Error ChannelCore::onClose() {
  bool release = false;
  {
    std::unique_lock lock(mu_);
    if (closeReceived_) {
      return base::Error::Wrap(
          fmt::format("ssh: protocol error: duplicate close for channel {}", localId_),
          ErrProtocol);
    }
    closeReceived_ = true;
    closeWanted_ = true;
    notifyAll();
    // The channel is released once both CLOSE messages are through. If ours is already written,
    // that happens here; otherwise pump does it after writing ours, even when another thread is in
    // the middle of sending it.
    if (closeWritten_) {
      release = true;
    } else {
      pump(lock);  // answers with our CLOSE unless a send in flight will
    }
  }
  if (release) mux_->releaseChannel(localId_, this);
  done_.signal();
  return base::Error();
}

base::Error ChannelCore::onRequest(std::string type, bool wantReply, Bytes payload) {
  std::optional<uint64_t> seq;
  bool refuse = false;
  {
    std::lock_guard lock(mu_);
    if (closeWanted_ || closeReceived_) return base::Error();  // no reply can follow our CLOSE
    // The place in the reply order is taken on arrival, before the queue limit is checked, because
    // SSH channel replies carry no request number and the peer matches them by order. A refused
    // request therefore needs its place too.
    if (wantReply && !(seq = replies_.reserve())) return tooManyUnanswered();
    if (requests_.size() >= mux_->config().maxQueuedChannelRequests) {
      refuse = true;
    } else {
      IncomingChannelRequest req;
      req.type_ = std::move(type);
      req.payload_ = std::move(payload);
      if (wantReply) {
        // The reply callback holds the channel weakly, so a request left unanswered does not keep
        // the channel alive.
        std::weak_ptr<ChannelCore> weak = weak_from_this();
        req.reply_ = std::make_shared<PendingReply>(
            [weak, seq = *seq](bool ok, std::span<const uint8_t>) -> base::Error {
              auto self = weak.lock();
              if (!self) return ErrChannelClosed;
              self->completeReply(seq, ok);
              return base::Error();
            });
      }
      requests_.push_back(std::move(req));
      requestWaiters_.notify();
    }
  }
  // Done after mu_ is released, because the completed reply goes out through sendControl, which
  // locks mu_ itself.
  if (refuse && seq) completeReply(*seq, false);
  return base::Error();
}

base::Error ChannelCore::onReply(bool ok) {
  std::lock_guard lock(mu_);
  // Only the first reply to a waiting request counts; the second condition keeps a later one from
  // overwriting it.
  if (awaitingReply_ && !reply_) {
    reply_ = ok;
    others_.notify();
  }
  return base::Error();  // a stray reply is dropped
}

void ChannelCore::onConnectionLost(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    // The first error is kept, so every later call reports the original cause.
    if (!connErr_) connErr_ = err;
    notifyAll();
  }
  done_.signal();
}

// Call with mu_ held. Each success must be matched by one endSend, since a count that never
// returns to zero would hold back EOF and CLOSE for good.
bool ChannelCore::beginSend() {
  if (closeWanted_ || connErr_) return false;
  ++inflight_;
  return true;
}

void ChannelCore::endSend(std::unique_lock<std::mutex>& lock) {
  --inflight_;
  pump(lock);
}

// Sends a due EOF, then a due CLOSE, once no other send is in flight, so neither can overtake
// data, requests or replies that were started before them. Neither waits: a peer that holds up
// a key exchange or stops reading cannot block a close.
void ChannelCore::pump(std::unique_lock<std::mutex>& lock) {
  Outlet& out = mux_->controlOutlet();
  // The state is checked again after every send because it may change while the lock is released.
  // If close() is called while the EOF is going out, its own pump finds inflight_ at 1 and leaves,
  // and this loop then sends the CLOSE.
  while (inflight_ == 0) {
    if (eofWanted_ && !eofSent_ && !closeSent_) {
      eofSent_ = true;
      ++inflight_;
      lock.unlock();
      out.send(channelMessage(kMsgChannelEof, remoteId_));
      lock.lock();
      --inflight_;
      continue;
    }
    if (closeWanted_ && !closeSent_) {
      // closeSent_ is set before unlocking so that no other thread sends a second CLOSE;
      // closeWritten_ is set only after the send, and release depends on that one.
      closeSent_ = true;
      ++inflight_;
      lock.unlock();
      out.send(channelMessage(kMsgChannelClose, remoteId_));
      lock.lock();
      --inflight_;
      closeWritten_ = true;
      if (closeReceived_) mux_->releaseChannel(localId_, this);
      continue;
    }
    break;
  }
}

// Nothing is granted once no more data is expected or wanted. Otherwise the window also weighs the
// bytes still unread in both streams.
uint32_t ChannelCore::takeAdjust() {
  if (eofReceived_ || closeReceived_ || closeWanted_ || connErr_) return 0;
  return window_.takeAdjust(in_[0].size() + in_[1].size());
}

// Called with a send begun (beginSend); ends it.
void ChannelCore::sendAdjust(uint32_t n) {
  mux_->controlOutlet().send(Writer().byte(kMsgChannelWindowAdjust).u32(remoteId_).u32(n).bytes());
  std::unique_lock lock(mu_);
  endSend(lock);
}

// A packet for a channel that is closing or has lost its connection is dropped without an error.
void ChannelCore::sendControl(const Bytes& packet) {
  {
    std::lock_guard lock(mu_);
    if (!beginSend()) return;
  }
  mux_->controlOutlet().send(packet);
  std::unique_lock lock(mu_);
  endSend(lock);
}

void ChannelCore::completeReply(uint64_t seq, bool ok) {
  Bytes packet = channelMessage(ok ? kMsgChannelSuccess : kMsgChannelFailure, remoteId_);
  replies_.complete(seq, std::move(packet), [this](const Bytes& p) { sendControl(p); });
}

// Queued data is returned first, even after EOF or a lost connection. With the queue empty, EOF or
// a close by either side gives 0, and only then is a connection error returned.
base::Result<size_t> ChannelCore::read(int stream, std::span<uint8_t> buf, bool interruptible) {
  if (buf.empty()) return size_t(0);
  size_t n = 0;
  uint32_t adjust = 0;
  {
    std::unique_lock lock(mu_);
    auto& q = in_[stream];
    const bool stoppable = interruptible && stream == 0;
    await(lock, readers_[stream], [&] {
      return !q.empty() || eofReceived_ || closedLocked() || (stoppable && readInterrupt_);
    });
    if (q.empty() && !eofReceived_ && !closedLocked()) {
      // The flag is cleared only when the interruption is reported. One that arrives while data is
      // queued stays set for a later interruptible read that finds the queue empty.
      readInterrupt_ = false;
      return ErrInterrupted;
    }
    if (q.empty()) {
      if (eofReceived_ || closeReceived_ || closeWanted_) return size_t(0);
      return connErr_;
    }
    n = q.read(buf);
    // Discarded standard error was credited as it arrived.
    if (stream == 0 || !stderrDiscarded_) window_.consumed(static_cast<uint32_t>(n));
    adjust = takeAdjust();
    if (adjust != 0 && !beginSend()) adjust = 0;
  }
  if (adjust != 0) sendAdjust(adjust);
  return n;
}

base::Error ChannelCore::write(int stream, std::span<const uint8_t> data) {
  // Held for the whole call, so two writes to the same stream cannot mix their chunks or share the
  // packet buffer. The two streams have separate locks and may interleave.
  std::lock_guard writer(writeMu_[stream]);
  Bytes& buf = writeBuf_[stream];
  // Message type, channel id and data length take 1 + 4 + 4 = 9 bytes; extended data adds a 4-byte
  // type code.
  const size_t header = stream == 0 ? 9 : 13;
  // At least 1, so the loop always advances. With a chunk of 32768 and enough window, 100000 bytes
  // go out as three full messages and one of 1696.
  const uint32_t chunk = std::max<uint32_t>(
      1, std::min(peerMaxPacket_, std::max<uint32_t>(1, mux_->config().maxSendChunk)));
  size_t off = 0;
  while (off < data.size()) {
    size_t n;
    {
      std::unique_lock lock(mu_);
      const bool heldBack = pacing(paceStep_) && sendableLocked() == 0;
      if (heldBack) beginPacedWait();
      await(lock, writers_, [&] { return sendableLocked() > 0 || eofWanted_ || closedLocked(); });
      if (heldBack) endPacedWait();
      // Checked even when there is window space, because the wait also ends on a close or EOF and
      // may not have blocked at all.
      if (connErr_) return connErr_;
      if (closeWanted_ || closeReceived_) return ErrChannelClosed;
      if (eofWanted_) return ErrWriteAfterEof;
      n = std::min<uint64_t>({data.size() - off, sendableLocked(), chunk});
      // The window is charged and the send counted before unlocking, so a writer on the other
      // stream cannot spend the same credit and EOF or CLOSE waits for this message.
      remoteWindow_ -= n;
      ++inflight_;
    }
    buf.resize(header + n);
    uint8_t* p = buf.data();
    p[0] = stream == 0 ? kMsgChannelData : kMsgChannelExtendedData;
    put32(p + 1, remoteId_);
    if (stream != 0) put32(p + 5, kExtendedDataStderr);
    // The length is the last header field, at offset 5 for standard output and 9 for standard
    // error.
    put32(p + header - 4, static_cast<uint32_t>(n));
    std::memcpy(p + header, data.data() + off, n);
    base::Error err = mux_->appOutlet().send(buf);
    {
      std::unique_lock lock(mu_);
      endSend(lock);
    }
    if (err) return err;
    off += n;
  }
  return base::Error();
}

base::Error ChannelCore::closeWrite() {
  {
    std::unique_lock lock(mu_);
    if (connErr_) return connErr_;
    if (closeWanted_ || closeReceived_) return ErrChannelClosed;
    // Asking again is harmless: the EOF is sent once and the repeated call succeeds.
    if (eofWanted_) return base::Error();
    eofWanted_ = true;
    writers_.notify();  // a writer waiting for window space may be leading the read loop
    pump(lock);
  }
  return base::Error();
}

void ChannelCore::close() {
  {
    std::unique_lock lock(mu_);
    // onClose sets this flag too. Closing after the peer did therefore changes nothing here:
    // unread data stays readable and acceptRequest still reports the peer's close.
    if (closeWanted_) return;
    closeWanted_ = true;
    closedByUs_ = true;
    in_[0].clear();
    in_[1].clear();
    // Every waiter learns of the close before anything is sent, the one leading the read loop
    // too.
    notifyAll();
    pump(lock);
  }
}

void ChannelCore::interruptRead() {
  {
    std::lock_guard lock(mu_);
    // The flag stays set until a read reports it, so an interrupt that comes just before the read
    // starts is not lost.
    readInterrupt_ = true;
    readers_[0].notify();
  }
}

// Call with mu_ held. With a largest window of 800000, the first share holds back 700000, so a
// remaining window of 750000 allows 50000 bytes; the second share holds back 300000 and allows
// 450000. A largest window under 8 makes the share zero, and writers then wait until pacing ends.
uint64_t ChannelCore::sendableLocked() const {
  if (!pacing(paceStep_)) return remoteWindow_;
  const uint64_t heldBack = peerWindowMax_ - peerWindowMax_ / 8 * kPaceSteps[paceStep_].eighths;
  return remoteWindow_ > heldBack ? remoteWindow_ - heldBack : 0;
}

void ChannelCore::beginPacedWait() {
  ++pacedWaiters_;
  // Only the first held-back writer starts the clock; another one joining must not postpone the
  // next step.
  if (pacedWaiters_ == 1) stallSince_ = std::chrono::steady_clock::now();
  // One timer is pending at a time. If one is left from an earlier wait, it reads the new
  // stallSince_ when it fires and arms itself again if it is early.
  if (stallCheckArmed_) return;
  stallCheckArmed_ = true;
  armStallCheck(stallSince_ + kPaceSteps[paceStep_].stall);
}

// The timer holds the channel weakly, so a pending check does not keep it alive and does nothing
// once it is gone.
void ChannelCore::armStallCheck(std::chrono::steady_clock::time_point when) {
  base::runAt(when, [self = weak_from_this()] {
    if (auto core = self.lock()) core->checkPaceStall();
  });
}

void ChannelCore::endPacedWait() { --pacedWaiters_; }

void ChannelCore::checkPaceStall() {
  std::lock_guard lock(mu_);
  const bool stillHeldBack = pacing(paceStep_) && pacedWaiters_ > 0 && sendableLocked() == 0;
  if (!stillHeldBack) {
    stallCheckArmed_ = false;  // the next held-back wait arms it again
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Worked out again because stallSince_ may have moved since the timer was armed. For a wait
  // begun at 0 ms the check runs at 50 ms; if a grant came at 30 ms, it is put off to 80 ms.
  const auto due = stallSince_ + kPaceSteps[paceStep_].stall;
  if (now < due) {
    armStallCheck(due);  // the peer granted some since: look again a stall after that
    return;
  }
  // This peer wants more than this share before it grants anything: give it the next.
  ++paceStep_;
  // Writers may have room under the larger share, and past the last step they may use the whole
  // window.
  writers_.notify();
  if (pacing(paceStep_) && sendableLocked() == 0) {
    // Still held back with the larger share: the next stall counts from now.
    stallSince_ = now;
    armStallCheck(now + kPaceSteps[paceStep_].stall);
    return;
  }
  stallCheckArmed_ = false;
}

// Starts from the smallest share. Stalls only move the step up, so a peer that needed a larger
// share keeps it until this is called again.
void ChannelCore::paceSends() {
  std::lock_guard lock(mu_);
  paceStep_ = 0;
}

uint32_t ChannelCore::pacedShare() const {
  std::lock_guard lock(mu_);
  // Eight eighths, the whole window, when sends are not paced.
  return pacing(paceStep_) ? kPaceSteps[paceStep_].eighths : 8;
}

void ChannelCore::discardStderr(size_t keep) {
  uint32_t adjust = 0;
  {
    std::lock_guard lock(mu_);
    // A second call must not credit the queued bytes again, so the first limit stays in force.
    if (stderrDiscarded_) return;
    stderrDiscarded_ = true;
    stderrKeep_ = keep;
    // What is queued now is credited too, and what exceeds `keep` dropped.
    window_.consumed(static_cast<uint32_t>(in_[1].size()));
    if (in_[1].size() > keep) {
      // Copying the oldest bytes into a new queue lets the old blocks go, along with the memory
      // they held.
      ByteQueue kept;
      Bytes tmp(keep);
      tmp.resize(in_[1].read(tmp));
      kept.append(tmp);
      in_[1] = std::move(kept);
    }
    adjust = takeAdjust();
    if (adjust != 0 && !beginSend()) adjust = 0;
  }
  if (adjust != 0) sendAdjust(adjust);
}

void ChannelCore::carry(std::shared_ptr<const WindowShared> inner) {
  std::lock_guard lock(mu_);
  window_.carry(std::move(inner));
}

size_t ChannelCore::bufferedMemory() const {
  std::lock_guard lock(mu_);
  // Counts the capacity of the blocks, not just the unread bytes, so it can be above zero for an
  // empty queue.
  return in_[0].held() + in_[1].held();
}

base::Result<bool> ChannelCore::sendRequest(std::string_view type, bool wantReply,
                                            std::span<const uint8_t> payload) {
  Bytes packet = Writer()
                     .byte(kMsgChannelRequest)
                     .u32(remoteId_)
                     .string(type)
                     .boolean(wantReply)
                     .raw(payload)
                     .bytes();
  // Replies carry no request number, so requests that want one run one at a time, with this lock
  // held until the answer is in. Requests without a reply do not wait for it.
  std::unique_lock serial(requestMu_, std::defer_lock);
  if (wantReply) serial.lock();
  {
    std::lock_guard lock(mu_);
    if (connErr_) return connErr_;
    if (closeReceived_ || !beginSend()) return ErrChannelClosed;
    if (wantReply) {
      // Set before the packet goes out, because onReply drops a reply that comes while the flag is
      // clear.
      awaitingReply_ = true;
      reply_.reset();
    }
  }
  base::Error err = mux_->appOutlet().send(packet);
  std::unique_lock lock(mu_);
  endSend(lock);
  if (err || !wantReply) {
    awaitingReply_ = false;
    if (err) return err;
    return true;
  }
  await(lock, others_, [&] { return reply_.has_value() || closedLocked(); });
  awaitingReply_ = false;
  // A reply that did arrive is returned even if the channel closed or the connection failed before
  // this thread woke.
  if (reply_) return *reply_;
  if (connErr_) return connErr_;
  return ErrChannelClosed;
}

base::Result<IncomingChannelRequest> ChannelCore::acceptRequest() {
  std::unique_lock lock(mu_);
  await(lock, requestWaiters_, [&] { return !requests_.empty() || closedLocked(); });
  // Requests queued before a close are still handed out. After them, our own close gives
  // ErrChannelClosed, the peer's gives ErrEOF, and a lost connection gives its error.
  if (requests_.empty()) {
    if (closedByUs_) return ErrChannelClosed;
    if (closeReceived_) return ErrEOF;
    return connErr_;
  }
  IncomingChannelRequest req = std::move(requests_.front());
  requests_.pop_front();
  return req;
}

}  // namespace detail

base::Error IncomingChannelRequest::reply(bool ok) {
  // The peer asked for no reply, so there is nothing to send and the call succeeds.
  if (!reply_) return base::Error();
  return reply_->reply(ok, {});
}

detail::ChannelCore& Channel::core() const { return *owner_->core; }

base::Result<size_t> Channel::read(std::span<uint8_t> buf) { return core().read(0, buf); }
base::Result<size_t> Channel::readInterruptible(std::span<uint8_t> buf) {
  // Only standard output can be interrupted; the core ignores the option for the other stream.
  return core().read(0, buf, true);
}
void Channel::interruptRead() { core().interruptRead(); }
base::Error Channel::write(std::span<const uint8_t> data) { return core().write(0, data); }
base::Error Channel::closeWrite() { return core().closeWrite(); }
void Channel::close() { core().close(); }
ChannelStderr Channel::stderrStream() const { return ChannelStderr(owner_); }
base::Result<bool> Channel::sendRequest(std::string_view type, bool wantReply,
                                        std::span<const uint8_t> payload) {
  return core().sendRequest(type, wantReply, payload);
}
base::Result<IncomingChannelRequest> Channel::acceptRequest() { return core().acceptRequest(); }
void Channel::discardStderr(size_t keep) { core().discardStderr(keep); }
void Channel::carry(const Mux& inner) { core().carry(inner.receiveWindows()); }
void Channel::paceSends() { core().paceSends(); }
uint32_t Channel::pacedShare() const { return core().pacedShare(); }
size_t Channel::bufferedMemory() const { return core().bufferedMemory(); }
const std::string& Channel::type() const { return core().type(); }
const Bytes& Channel::extraData() const { return core().extraData(); }
uint32_t Channel::peerMaxPacket() const { return core().peerMaxPacket(); }
uint32_t Channel::localId() const { return core().localId(); }
uint32_t Channel::remoteId() const { return core().remoteId(); }
base::Event Channel::done() const { return core().done(); }
bool Channel::peerClosed() const { return core().peerClosed(); }

base::Result<size_t> ChannelStderr::read(std::span<uint8_t> buf) {
  return owner_->core->read(1, buf);
}
base::Error ChannelStderr::write(std::span<const uint8_t> data) {
  return owner_->core->write(1, data);
}
// EOF and close belong to the channel, not to one stream, so this also ends writing to standard
// output.
base::Error ChannelStderr::closeWrite() { return owner_->core->closeWrite(); }
void ChannelStderr::close() { owner_->core->close(); }

}  // namespace ssh
