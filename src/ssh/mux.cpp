/*
 * Runs the connection side of SSH channels and global requests: it hands out local channel ids,
 * sends opens, requests and answers, and parks callers until the reply or queued item they need
 * arrives. The public classes are thin handles over one shared MuxCore, whose tables and queues
 * sit behind its mutex. Waits go through awaitLocked, and packets leave through outlets after that
 * mutex is released. A failed send or a close ends in fail(), which records the first error,
 * empties the tables and wakes the waiters. Answers to the peer's global requests pass through
 * ReplyOrder, so they leave in arrival order whichever thread finishes first.
 */
#include "ssh/mux.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ssh/messages.h"
#include "ssh/mux_internal.h"

namespace ssh {

const base::Error ErrConnClosed = base::Error::New("ssh: connection closed");
const base::Error ErrProtocol = base::Error::New("ssh: protocol error");
const base::Error ErrOpenRejected = base::Error::New("ssh: rejected");

namespace {

const base::Error ErrAlreadyAnswered = base::Error::New("ssh: request already answered");
const base::Error ErrGlobalRequestsRefused =
    base::Error::New("ssh: incoming global requests are refused");

constexpr std::string_view kRejectedPrefix = "ssh: rejected: ";

}  // namespace

std::string openFailureReasonText(uint32_t reason) {
  switch (reason) {
    case kOpenAdministrativelyProhibited:
      return "administratively prohibited";
    case kOpenConnectFailed:
      return "connect failed";
    case kOpenUnknownChannelType:
      return "unknown channel type";
    case kOpenResourceShortage:
      return "resource shortage";
    default:
      return fmt::format("unknown reason {}", reason);
  }
}

// The refusal travels twice, as readable text and as a typed detail that asOpenChannelError reads
// back. With kOpenConnectFailed and message "refused" the text is "ssh: rejected: connect failed
// (refused)".
base::Error makeOpenChannelError(uint32_t reason, std::string_view message) {
  return base::Error::WithDetail(
      fmt::format("{}{} ({})", kRejectedPrefix, openFailureReasonText(reason), message),
      ErrOpenRejected, OpenChannelError{reason, std::string(message)});
}

std::optional<OpenChannelError> asOpenChannelError(const base::Error& err) {
  // Walks from the outermost error to its causes, so a refusal is still found after a caller has
  // wrapped it; the outermost refusal wins.
  for (base::Error e = err; e; e = e.cause()) {
    if (const auto* refusal = e.detail<OpenChannelError>()) return *refusal;
  }
  return std::nullopt;
}

namespace detail {

// Reserves the next place in the answer order. Slot i of slots_ belongs to sequence number head_ +
// i, so slots must be added in request order. An answered slot stuck behind an unanswered one
// still counts towards kMaxPending; nullopt means no place was taken.
std::optional<uint64_t> ReplyOrder::reserve() {
  std::lock_guard lock(mu_);
  if (slots_.size() >= kMaxPending) return std::nullopt;
  slots_.emplace_back();
  return next_++;
}

// Stores one answer and sends every answer now at the front without a gap. With head_ 5 and three
// slots, completing 6 only fills slot 1; completing 5 then sends 5 and 6 and stops at the empty
// slot for 7.
void ReplyOrder::complete(uint64_t seq, Bytes packet,
                          const std::function<void(const Bytes&)>& send) {
  std::unique_lock lock(mu_);
  // The first test must come first, because seq - head_ is unsigned and would wrap for a number
  // already sent. Numbers never reserved are ignored too.
  if (seq < head_ || seq - head_ >= slots_.size()) return;
  slots_[seq - head_] = std::move(packet);
  if (sending_) return;  // the thread sending now takes this one too when its turn comes
  sending_ = true;
  while (!slots_.empty() && slots_.front()) {
    Bytes p = std::move(*slots_.front());
    slots_.pop_front();
    ++head_;
    // The lock is dropped so other threads can reserve and complete during the send. sending_
    // stays true meanwhile, which keeps a second thread from sending a later answer ahead of this
    // one.
    lock.unlock();
    send(p);
    lock.lock();
  }
  sending_ = false;
}

// The atomic exchange lets exactly one of reply() and the destructor send, so a request dropped
// unanswered still fills its slot and does not block the answers behind it.
PendingReply::~PendingReply() {
  if (!done_.exchange(true)) send_(false, {});
}

base::Error PendingReply::reply(bool ok, std::span<const uint8_t> payload) {
  if (done_.exchange(true)) return ErrAlreadyAnswered;
  return send_(ok, payload);
}

MuxCore::MuxCore(std::shared_ptr<PacketConn> conn, MuxConfig config)
    : conn_(std::move(conn)), config_(std::move(config)), loop_(conn_->canInterruptRead()) {
  // Indexing creates an empty queue, and the presence of the key is what marks a type as
  // registered.
  for (const auto& t : config_.channelTypes) opens_[t];
}

// Widens the configured bounds so that min <= initial <= max holds. A windowSize of 128 KiB with
// the default minimum of 256 KiB gives a minimum of 128 KiB.
ReceiveWindow::Limits MuxCore::windowLimits() const {
  ReceiveWindow::Limits l;
  l.initial = config_.windowSize;
  l.adaptive = config_.adaptiveWindow;
  l.min = std::min(config_.minWindowSize, config_.windowSize);
  l.max = std::max(config_.maxWindowSize, config_.windowSize);
  return l;
}

base::Error AppOutlet::send(std::span<const uint8_t> packet) {
  base::Error err = mux_.conn_->writePacket(packet);
  if (!err) return err;
  mux_.fail(err);
  return mux_.err();  // the first error that ended the connection says why
}

base::Error ControlOutlet::send(std::span<const uint8_t> packet) {
  base::Error err = sender_.send(packet);
  if (!err) return err;
  mux_.fail(err);
  return mux_.err();
}

base::Error ReaderOutlet::sendUnimplemented() {
  base::Error err = sender_.sendUnimplemented();
  if (!err) return err;
  mux_.fail(err);
  return mux_.err();
}

// Followers sleep on the condition variable, but a thread leading the read loop may be blocked in
// a read and would not see it, so its read is interrupted as well.
void WaitPoint::notify() {
  cv_.notify_all();
  mux_.loop_.noteWoken(tag());
  mux_.interruptLeaderFor(tag());
}

// Ends the connection once; later calls return at the failed_ check, so the first error is kept.
// Must be called without mu_ held.
void MuxCore::fail(base::Error err) {
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::map<std::string, std::deque<IncomingChannel>, std::less<>> opens;
  std::deque<IncomingGlobalRequest> requests;
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = true;
    err_ = std::move(err);
    // The contents move into locals so they are destroyed after mu_ is released: dropping an
    // undecided IncomingChannel calls rejectIncoming, which takes mu_ through err().
    channels.swap(channels_);
    opens.swap(opens_);
    requests.swap(globalRequests_);
    waiters_.notify();
  }
  loop_.end();
  conn_->close();
  // The end is visible before any channel reports it: whoever learns of the loss from a
  // channel and then looks at the connection must find it ended.
  done_.signal();
  for (auto& ch : channels) {
    if (ch) ch->onConnectionLost(err_);
  }
  // The dropped opens and requests answer themselves now; their sends fail quietly.
}

base::Error MuxCore::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void MuxCore::releaseChannel(uint32_t id, const ChannelCore* core) {
  std::shared_ptr<ChannelCore> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  // The pointer comparison guards against id reuse: a late release by an old channel must not
  // remove a newer one that now holds the same slot. The slot is emptied, not erased, so other ids
  // keep their index.
  if (id < channels_.size() && channels_[id].get() == core) dropped.swap(channels_[id]);
}

// Picks the lowest free id, so slots 0 and 2 in use give id 1. `init` runs under mu_ before the
// channel enters the table, so nobody can look it up half set up; it must not call anything that
// takes mu_.
base::Result<std::shared_ptr<ChannelCore>> MuxCore::addChannel(
    std::string type, const std::function<void(ChannelCore&)>& init) {
  std::lock_guard lock(mu_);
  if (failed_) return err_;
  size_t id = 0;
  while (id < channels_.size() && channels_[id]) ++id;
  if (id > 0xfffffffeu) return base::Error::New("ssh: too many channels");
  auto ch =
      std::make_shared<ChannelCore>(shared_from_this(), static_cast<uint32_t>(id), std::move(type));
  if (init) init(*ch);
  if (id == channels_.size()) {
    channels_.push_back(ch);
  } else {
    channels_[id] = ch;
  }
  return ch;
}

base::Result<GlobalReply> MuxCore::sendGlobalRequest(std::string_view name, bool wantReply,
                                                     std::span<const uint8_t> payload) {
  Bytes packet =
      Writer().byte(kMsgGlobalRequest).string(name).boolean(wantReply).raw(payload).bytes();
  if (!wantReply) {
    if (base::Error e = err()) return e;
    if (base::Error e = appOutlet_.send(packet)) return e;
    return GlobalReply{true, {}};
  }
  // Held until the answer is in, so only one request awaits a reply at a time. Replies carry no
  // identifier, and order alone matches them to requests.
  std::lock_guard serial(requestMu_);
  {
    std::lock_guard lock(mu_);
    if (failed_) return err_;
    // Set before the send, since another thread may read the answer before send() returns.
    awaitingReply_ = true;
    reply_.reset();
  }
  base::Error sendErr = appOutlet_.send(packet);
  std::unique_lock lock(mu_);
  if (!sendErr) awaitLocked(lock, [&] { return reply_.has_value() || failed_; });
  awaitingReply_ = false;
  // A reply is checked before any error, so an answer that arrived just before the connection
  // failed still reaches the caller.
  if (reply_) {
    GlobalReply out = std::move(*reply_);
    reply_.reset();
    return out;
  }
  return sendErr ? sendErr : err_;
}

base::Result<IncomingGlobalRequest> MuxCore::acceptGlobalRequest() {
  if (config_.refuseGlobalRequests) return ErrGlobalRequestsRefused;
  std::unique_lock lock(mu_);
  awaitLocked(lock, [&] { return !globalRequests_.empty() || failed_; });
  // Tested before the queue is touched: fail() empties it, and front() on an empty queue is
  // undefined.
  if (failed_) return err_;
  IncomingGlobalRequest req = std::move(globalRequests_.front());
  globalRequests_.pop_front();
  return req;
}

// Encodes the answer and files it under its sequence number. A failure carries no payload, so
// `payload` is dropped then. If another thread is already sending, that thread's callback and
// outlet carry this packet.
void MuxCore::completeGlobalReply(uint64_t seq, bool ok, std::span<const uint8_t> payload,
                                  Outlet& out) {
  Writer w;
  w.byte(ok ? kMsgRequestSuccess : kMsgRequestFailure);
  if (ok) w.raw(payload);
  globalReplies_.complete(seq, std::move(w).take(), [this, &out](const Bytes& p) {
    // Once the connection has failed the packet is discarded, yet the queue still advances.
    if (!err()) out.send(p);
  });
}

base::Result<Channel> MuxCore::openChannel(std::string_view type, std::span<const uint8_t> extra) {
  // The channel enters the table before the open is sent, because the peer's answer is addressed
  // to its local id and may arrive at once.
  auto ch = addChannel(std::string(type), nullptr);
  if (!ch) return ch.error();
  std::shared_ptr<ChannelCore> core = std::move(*ch);
  Bytes packet = Writer()
                     .byte(kMsgChannelOpen)
                     .string(type)
                     .u32(core->localId())
                     .u32(config_.windowSize)
                     .u32(config_.maxPacket)
                     .raw(extra)
                     .bytes();
  const auto sent = std::chrono::steady_clock::now();
  base::Error err = appOutlet_.send(packet);
  if (!err) err = core->waitOpen();
  // The answer to an open is a round trip of the link (and whatever the peer did meanwhile).
  if (!err) windowShared_->noteRtt(std::chrono::steady_clock::now() - sent);
  if (err) {
    // A refusal leaves the connection alive, so the id has to be given back here.
    releaseChannel(core->localId(), core.get());
    return err;
  }
  return Channel(std::make_shared<ChannelOwner>(std::move(core)));
}

void MuxCore::registerChannelType(std::string type) {
  std::lock_guard lock(mu_);
  // Registering a type again keeps its queue and the opens waiting in it. After a failure nothing
  // is added, as no reader is left to fill it.
  if (!failed_) opens_[std::move(type)];
}

base::Result<IncomingChannel> MuxCore::acceptChannel(std::string_view type) {
  std::unique_lock lock(mu_);
  if (failed_) return err_;
  // The iterator is kept across the wait, during which mu_ is released; insertions by
  // registerChannelType do not invalidate a map iterator.
  auto it = opens_.find(type);
  if (it == opens_.end()) {
    return base::Error::New(fmt::format("ssh: channel type {} is not registered", type));
  }
  awaitLocked(lock, [&] { return failed_ || !it->second.empty(); });  // `it` dies with failure
  if (failed_) return err_;  // fail() swapped the map out: `it` is gone
  IncomingChannel ch = std::move(it->second.front());
  it->second.pop_front();
  return ch;
}

base::Result<Channel> MuxCore::acceptIncoming(IncomingChannel::Info& info,
                                              std::span<const uint8_t> extra) {
  // The peer's id, window and packet limit are set before the channel is published, so it is open
  // from the moment it can be found.
  auto ch = addChannel(info.type, [&](ChannelCore& c) {
    c.setOpen(info.peerId, info.peerWindow, info.peerMaxPacket, std::move(info.extra));
  });
  if (!ch) return ch.error();
  std::shared_ptr<ChannelCore> core = std::move(*ch);
  Bytes packet = Writer()
                     .byte(kMsgChannelOpenConfirmation)
                     .u32(info.peerId)
                     .u32(core->localId())
                     .u32(config_.windowSize)
                     .u32(config_.maxPacket)
                     .raw(extra)
                     .bytes();
  // No release is needed on error: a failed send has already ended the connection, and fail()
  // emptied the channel table.
  if (base::Error err = appOutlet_.send(packet)) return err;
  return Channel(std::make_shared<ChannelOwner>(std::move(core)));
}

// Needs no local channel, since the refusal is addressed by the peer's id alone.
base::Error MuxCore::rejectIncoming(const IncomingChannel::Info& info, uint32_t reason,
                                    std::string_view message, Outlet& out) {
  if (base::Error e = err()) return e;
  return out.send(Writer()
                      .byte(kMsgChannelOpenFailure)
                      .u32(info.peerId)
                      .u32(reason)
                      .string(message)
                      .string("")
                      .bytes());
}

}  // namespace detail

base::Error IncomingGlobalRequest::reply(bool ok, std::span<const uint8_t> payload) {
  // Without a pending reply the peer asked for none, so any answer counts as success.
  if (!reply_) return base::Error();
  return reply_->reply(ok, payload);
}

IncomingChannel::IncomingChannel(std::unique_ptr<Info> info) : info_(std::move(info)) {}
// The move leaves the source's info_ null, which keeps its destructor from rejecting the open that
// now belongs elsewhere.
IncomingChannel::IncomingChannel(IncomingChannel&&) noexcept = default;
IncomingChannel& IncomingChannel::operator=(IncomingChannel&& other) noexcept {
  if (this != &other) {
    // The open held so far is about to be lost, so it is answered before being replaced.
    if (info_ && !info_->decided) reject(kOpenAdministrativelyProhibited, "channel open dropped");
    info_ = std::move(other.info_);
  }
  return *this;
}
IncomingChannel::~IncomingChannel() {
  if (info_ && !info_->decided) reject(kOpenAdministrativelyProhibited, "channel open dropped");
}

// Like extraData, accept and reject, this dereferences info_ and must not be called on a
// moved-from object.
const std::string& IncomingChannel::type() const { return info_->type; }
std::span<const uint8_t> IncomingChannel::extraData() const { return info_->extra; }

base::Result<Channel> IncomingChannel::accept(std::span<const uint8_t> extraData) {
  if (info_->decided) return base::Error::New("ssh: channel open already answered");
  // Set before the attempt, so even a failed accept counts as the answer and the destructor does
  // not send a refusal after it.
  info_->decided = true;
  auto mux = info_->mux.lock();
  if (!mux) return ErrConnClosed;
  return mux->acceptIncoming(*info_, extraData);
}

base::Error IncomingChannel::reject(uint32_t reason, std::string_view message) {
  if (info_->decided) return base::Error::New("ssh: channel open already answered");
  info_->decided = true;
  auto mux = info_->mux.lock();
  if (!mux) return ErrConnClosed;
  // Uses the control outlet because a destructor can end up here on any thread, and a refusal must
  // not wait for output space or a key exchange.
  return mux->rejectIncoming(*info_, reason, message, mux->controlOutlet());
}

Mux::Mux(std::shared_ptr<PacketConn> conn, MuxConfig config)
    : core_(std::make_shared<detail::MuxCore>(std::move(conn), std::move(config))) {
  // The thread holds its own reference to the core, so the core lives at least as long as run().
  reader_ = std::thread([core = core_] { core->run(); });
}

Mux::~Mux() {
  // Closing comes first: it ends the read loop, without which the join could wait on the peer
  // indefinitely.
  close();
  if (reader_.joinable()) reader_.join();
}

base::Result<GlobalReply> Mux::sendRequest(std::string_view name, bool wantReply,
                                           std::span<const uint8_t> payload) {
  return core_->sendGlobalRequest(name, wantReply, payload);
}
base::Result<IncomingGlobalRequest> Mux::acceptGlobalRequest() {
  return core_->acceptGlobalRequest();
}
base::Result<Channel> Mux::openChannel(std::string_view type, std::span<const uint8_t> extraData) {
  return core_->openChannel(type, extraData);
}
void Mux::registerChannelType(std::string type) { core_->registerChannelType(std::move(type)); }
base::Result<IncomingChannel> Mux::acceptChannel(std::string_view type) {
  return core_->acceptChannel(type);
}
base::Error Mux::wait() {
  core_->done().wait();
  // fail() stores the error before signalling done, so the reason is already set here.
  return core_->err();
}
base::Event Mux::done() const { return core_->done(); }
void Mux::close() { core_->fail(ErrConnClosed); }
ReadLoopStats Mux::readLoopStats() const { return core_->readLoopStats(); }
std::shared_ptr<const WindowShared> Mux::receiveWindows() const {
  return core_->windowSharedHandle();
}

}  // namespace ssh
