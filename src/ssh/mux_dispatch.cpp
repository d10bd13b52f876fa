// The Mux read loop, run by whichever thread leads it (read_loop.h): parses each
// connection-layer message and hands it to its channel or queue. It never waits for the
// application, and sends only through its ReaderOutlet.
#include <fmt/format.h>

#include "ssh/messages.h"
#include "ssh/mux_internal.h"

namespace ssh::detail {
namespace {

// Handlers return this to end the connection: step() passes whatever error dispatch() gives it to
// fail().
base::Error protocolError(std::string_view what) {
  return base::Error::Wrap(fmt::format("ssh: protocol error: {}", what), ErrProtocol);
}

base::Error malformed(uint8_t msg) {
  return protocolError(fmt::format("malformed message {}", msg));
}

}  // namespace

base::Error tooManyUnanswered() {
  return protocolError(
      fmt::format("more than {} requests awaiting their answers", ReplyOrder::kMaxPending));
}

// Leads in the dedicated role for at least one packet per turn, then keeps reading until a packet
// wakes a follower, followers are waiting, or the connection ends. standBy() then decides whether
// there is another turn.
void MuxCore::run() {
  while (loop_.standBy()) {
    Step s = Step::kMore;
    const void* woken = nullptr;
    do {
      s = step(ReadRole::kDedicated);
      woken = takeWoken();
    } while (s == Step::kMore && !woken && !loop_.followersWaiting());
    // To the follower that wants what arrived, which reads for itself from now on; else to the
    // first follower, which wants the loop more than this thread.
    if (woken && s == Step::kMore) {
      loop_.handTo(woken);
    } else {
      loop_.release(/*wakeFollower=*/true);
    }
    // Checked only after the loop was let go, so that a follower is woken to see the end too.
    if (s == Step::kEnded) return;
  }
}

// Reads and dispatches with no lock held, since the read may block and the handlers take mu_
// themselves. An error from the read or from a handler ends the connection for every channel.
MuxCore::Step MuxCore::step(ReadRole role) {
  base::Result<Bytes> packet = conn_->readPacket(role);
  if (!packet) {
    if (packet.error() == ErrInterrupted) return Step::kMore;  // the leader looks again
    // Only an application leader can hand off. In the dedicated role the same error falls through
    // to fail().
    if (packet.error() == ErrHandOff && role == ReadRole::kApplication) return Step::kHandOff;
    fail(packet.error());
    return Step::kEnded;
  }
  (role == ReadRole::kDedicated ? standingPackets_ : appPackets_)
      .fetch_add(1, std::memory_order_relaxed);
  // The only outlet the handlers get: the reader never waits for output.
  if (base::Error err = dispatch(std::move(*packet), readerOutlet_)) {
    fail(err);
    return Step::kEnded;
  }
  // Another thread may have called fail() while this packet was handled, so a successful dispatch
  // alone does not mean there is more to read.
  std::lock_guard lock(mu_);
  return failed_ ? Step::kEnded : Step::kMore;
}

const void* MuxCore::takeWoken() {
  const void* woken = loop_.takeWoken();
  if (woken) wakingPackets_.fetch_add(1, std::memory_order_relaxed);
  return woken;
}

// Reached through WaitPoint::notify, also from handlers that hold mu_, so it must not take mu_.
// When a handler notifies, the leader is the calling thread and its read is not interrupted.
void MuxCore::interruptLeaderFor(const void* tag) {
  if (loop_.appMayLead() && !loop_.ledByThisThread() && loop_.ledFor(tag)) {
    conn_->interruptRead();
  }
}

// Transport messages (DISCONNECT, IGNORE, DEBUG, UNIMPLEMENTED) never get here: the transport
// handles them.
base::Error MuxCore::dispatch(Bytes packet, ReaderOutlet& out) {
  // The checks for an empty packet here also cover the subspan(1) in handleChannelMessage.
  if (packet.empty()) return protocolError("empty packet");
  const uint8_t msg = packet[0];
  Reader r(std::span<const uint8_t>(packet).subspan(1));
  switch (msg) {
    case kMsgGlobalRequest:
      return handleGlobalRequest(r, out);
    case kMsgRequestSuccess:
      return handleGlobalReply(true, r);
    case kMsgRequestFailure:
      return handleGlobalReply(false, r);
    case kMsgChannelOpen:
      return handleChannelOpen(r, out);
    case kMsgChannelOpenConfirmation:
    case kMsgChannelOpenFailure:
    case kMsgChannelWindowAdjust:
    case kMsgChannelData:
    case kMsgChannelExtendedData:
    case kMsgChannelEof:
    case kMsgChannelClose:
    case kMsgChannelRequest:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      // r still views packet, so it must not be used after this move; handleChannelMessage builds
      // its own Reader.
      return handleChannelMessage(msg, std::move(packet));
    default:
      // An unknown message number is answered, not treated as an error, and the connection goes
      // on.
      out.sendUnimplemented();
      return base::Error();
  }
}

base::Error MuxCore::handleGlobalRequest(Reader& r, ReaderOutlet& out) {
  std::string name;
  bool wantReply = false;
  r.string(name);
  r.boolean(wantReply);
  if (!r.ok()) return malformed(kMsgGlobalRequest);
  std::optional<uint64_t> seq;
  // The slot is reserved on arrival, before the request is queued or refused, so replies keep the
  // order of the requests. If request 1 is queued and request 2 refused, the refusal of 2 fills
  // its slot but goes out only after 1 is answered.
  if (wantReply && !(seq = globalReplies_.reserve())) return tooManyUnanswered();
  bool refuse = false;
  {
    std::lock_guard lock(mu_);
    if (config_.refuseGlobalRequests || globalRequests_.size() >= config_.maxQueuedGlobalRequests) {
      refuse = true;
    } else {
      IncomingGlobalRequest req;
      req.name_ = std::move(name);
      // Copied, because the packet is gone once dispatch() returns while the request waits in the
      // queue.
      req.payload_.assign(r.rest().begin(), r.rest().end());
      if (wantReply) {
        // A strong pointer would form a cycle, as the Mux owns the queue that holds this request.
        std::weak_ptr<MuxCore> weak = weak_from_this();
        req.reply_ = std::make_shared<PendingReply>(
            [weak, seq = *seq](bool ok, std::span<const uint8_t> payload) -> base::Error {
              auto self = weak.lock();
              if (!self) return ErrConnClosed;
              if (base::Error e = self->err()) return e;
              self->completeGlobalReply(seq, ok, payload, self->controlOutlet());
              return base::Error();
            });
      }
      globalRequests_.push_back(std::move(req));
      waiters_.notify();
    }
  }
  // Sent after mu_ is released, as no lock may be held across a send. A refused request that
  // wanted no reply has no seq and is dropped silently.
  if (refuse && seq) completeGlobalReply(*seq, false, {}, out);
  return base::Error();
}

// A reply names no request, so it can only belong to the single one outstanding (requestMu_). The
// first reply is kept if another arrives before the waiter has taken it.
base::Error MuxCore::handleGlobalReply(bool ok, Reader& r) {
  std::lock_guard lock(mu_);
  if (awaitingReply_ && !reply_) {
    reply_ = GlobalReply{ok, Bytes(r.rest().begin(), r.rest().end())};
    waiters_.notify();
  }
  return base::Error();  // a reply nobody waits for is dropped
}

base::Error MuxCore::handleChannelOpen(Reader& r, ReaderOutlet& out) {
  auto info = std::make_unique<IncomingChannel::Info>();
  r.string(info->type);
  r.u32(info->peerId);
  r.u32(info->peerWindow);
  r.u32(info->peerMaxPacket);
  // Checked once after all the reads; none of the fields may be relied on before this.
  if (!r.ok()) return malformed(kMsgChannelOpen);
  info->extra.assign(r.rest().begin(), r.rest().end());
  info->mux = weak_from_this();

  uint32_t reason = 0;
  std::string message;
  {
    std::lock_guard lock(mu_);
    // A queue registered for the exact type wins over the catch-all one.
    auto it = opens_.find(info->type);
    if (it == opens_.end()) it = opens_.find(kAnyChannelType);
    if (it == opens_.end()) {
      reason = kOpenUnknownChannelType;
      message = config_.unknownChannelTypeMessage ? config_.unknownChannelTypeMessage(info->type)
                                                  : "unknown channel type: " + info->type;
    } else if (info->peerMaxPacket == 0) {
      reason = kOpenConnectFailed;
      message = "invalid maximum packet size 0";
    } else if (it->second.size() >= config_.maxQueuedChannelOpens) {
      // With a limit of 2, the third open of a queue is refused while two still wait to be
      // accepted.
      reason = kOpenResourceShortage;
      message = "too many pending channel opens";
    } else {
      // The only path that gives info away, hence the return: the refusal below still needs it.
      it->second.push_back(IncomingChannel(std::move(info)));
      waiters_.notify();
      return base::Error();
    }
  }
  info->decided = true;
  rejectIncoming(*info, reason, message, out);
  return base::Error();
}

// Gives null for an id past the table and for an empty slot. The caller's shared_ptr keeps the
// channel alive after mu_ is released, which must happen before calling into the channel, because
// a channel's mutex is taken before this one.
std::shared_ptr<ChannelCore> MuxCore::lookup(uint32_t id) {
  std::lock_guard lock(mu_);
  return id < channels_.size() ? channels_[id] : nullptr;
}

base::Error MuxCore::handleChannelMessage(uint8_t msg, Bytes packet) {
  Reader r(std::span<const uint8_t>(packet).subspan(1));
  uint32_t id = 0;
  if (!r.u32(id)) return malformed(msg);
  std::shared_ptr<ChannelCore> ch = lookup(id);
  if (!ch) return protocolError(fmt::format("message {} for unknown channel {}", msg, id));
  // Until a channel is open, only the answer to its open may arrive; anything else ends the
  // connection.
  if (msg != kMsgChannelOpenConfirmation && msg != kMsgChannelOpenFailure && !ch->isOpen()) {
    return protocolError(fmt::format("message {} for channel {} before it opened", msg, id));
  }
  switch (msg) {
    case kMsgChannelOpenConfirmation: {
      uint32_t remoteId = 0, window = 0, maxPacket = 0;
      r.u32(remoteId);
      r.u32(window);
      r.u32(maxPacket);
      if (!r.ok()) return malformed(msg);
      return ch->onOpenConfirm(remoteId, window, maxPacket,
                               Bytes(r.rest().begin(), r.rest().end()));
    }
    case kMsgChannelOpenFailure: {
      uint32_t reason = 0;
      std::string text;
      r.u32(reason);
      r.string(text);  // the language tag after it is optional for us
      if (!r.ok()) return malformed(msg);
      return ch->onOpenFailure(makeOpenChannelError(reason, text));
    }
    case kMsgChannelWindowAdjust: {
      uint32_t n = 0;
      if (!r.u32(n)) return malformed(msg);
      return ch->onWindowAdjust(n);
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      uint32_t code = kExtendedDataStderr;
      if (msg == kMsgChannelExtendedData) r.u32(code);
      std::span<const uint8_t> data;
      r.string(data);
      // Nothing may follow the data (as OpenSSH checks): what the window does not charge must
      // not reach the buffers either.
      if (!r.ok() || r.remaining() != 0) return malformed(msg);
      // Plain data maps to 0, extended data with the stderr code to 1, and any other code to -1,
      // which still goes to onData.
      const int stream = msg == kMsgChannelData ? 0 : code == kExtendedDataStderr ? 1 : -1;
      return ch->onData(stream, data);
    }
    case kMsgChannelEof:
      return ch->onEof();
    case kMsgChannelClose:
      return ch->onClose();
    case kMsgChannelRequest: {
      std::string type;
      bool wantReply = false;
      r.string(type);
      r.boolean(wantReply);
      if (!r.ok()) return malformed(msg);
      return ch->onRequest(std::move(type), wantReply, Bytes(r.rest().begin(), r.rest().end()));
    }
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return ch->onReply(msg == kMsgChannelSuccess);
    // dispatch() passes on only the numbers handled above, so a channel message added there needs
    // a case here too, or it ends the connection.
    default:
      return malformed(msg);
  }
}

}  // namespace ssh::detail
