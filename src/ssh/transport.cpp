// Transport: version exchange, packet reading and writing, and the dispatch of transport
// messages. The key exchange itself lives in kex_driver.cpp.
#include "ssh/transport.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "ssh/kex_methods.h"
#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/version.h"

namespace ssh {

const base::Error ErrDisconnected = base::Error::New("ssh: disconnected by peer");
const base::Error ErrKexProtocol = base::Error::New("ssh: key exchange protocol error");
const base::Error ErrHandOff = base::Error::New("ssh: read handed to the dedicated reader");

namespace {

// The read buffer starts small; a connection whose packets run past its end (bulk data, read
// faster than it is handled) gets the larger one: each read then takes more at once, and the
// rest of a packet moved back to the start costs a small share of what passes through.
constexpr size_t kInitialReadBuffer = 64 * 1024;
constexpr size_t kBulkReadBuffer = 256 * 1024;
// Sealed output allowed to wait for the stream before application writers block.
constexpr size_t kMaxQueuedOutput = 512 * 1024;
// Output allowed to wait when the reader adds a packet. The reader's packets are answers to
// the peer's (refusals, window adjustments, CLOSE), so only a peer that sends and never reads
// gets this far; the cap leaves room for a full application queue and a burst of answers.
constexpr size_t kMaxReaderBacklog = 4 * 1024 * 1024;

base::Error unexpected(uint8_t msg) {
  return base::Error::Wrap(fmt::format("ssh: unexpected message {}", msg), ErrProtocol);
}

base::Error sequenceWrapped(std::string_view direction) {
  return base::Error::Wrap(
      fmt::format("ssh: {} sequence number wrapped during the initial key exchange", direction),
      ErrKexProtocol);
}

}  // namespace

base::Error Transport::disconnectError(std::span<const uint8_t> payload) {
  Reader r(payload.subspan(1));
  uint32_t reason = 0;
  std::string text;
  r.u32(reason);
  r.string(text);
  if (!r.ok()) return base::Error::Wrap("ssh: disconnected by peer", ErrDisconnected);
  return base::Error::Wrap(fmt::format("ssh: disconnected by peer (reason {}): {}", reason, text),
                           ErrDisconnected);
}

const std::vector<std::string>& defaultHostKeyAlgorithms() {
  static const std::vector<std::string> v = {
      "ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256",
  };
  return v;
}

const std::vector<std::string>& serverSignatureAlgorithms() { return defaultHostKeyAlgorithms(); }

Transport::Transport(std::shared_ptr<Stream> stream, TransportConfig config)
    : config_(std::move(config)), stream_(std::move(stream)), inBuf_(kInitialReadBuffer) {
  in_.seq = config_.testFirstIncomingSequence;
  out_.seq = config_.testFirstOutgoingSequence;
}

Transport::~Transport() {
  close();
  if (writer_.joinable()) writer_.join();
}

void Transport::writerLoop() {
  std::unique_lock lock(writeMu_);
  for (;;) {
    outputReady_.wait(lock, [this] { return (!pending_.empty() && !writing_) || closed_; });
    if (closed_) return;
    if (writePendingLocked(lock)) return;
  }
}

base::Error Transport::writePendingLocked(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  batch_.clear();
  std::swap(batch_, pending_);
  lock.unlock();
  base::Error err = stream_->write(batch_);
  lock.lock();
  writing_ = false;
  kexDone_.notify_all();
  if (err) {
    if (!writeErr_) writeErr_ = err;
    lock.unlock();
    stream_->close();  // the reader learns of it too
    lock.lock();
    return err;
  }
  // What was sealed meanwhile goes to the writer thread.
  if (!pending_.empty()) outputReady_.notify_one();
  return base::Error();
}

base::Result<std::shared_ptr<Transport>> Transport::handshake(std::shared_ptr<Stream> stream,
                                                              TransportConfig config) {
  if (!isValidOwnVersion(config.version)) {
    stream->close();
    return base::Error::New(fmt::format("ssh: invalid version string {}", config.version));
  }
  if (config.isClient && !config.hostKeyCallback) {
    stream->close();
    return base::Error::New("ssh: a host key callback is required");
  }
  if (!config.isClient && config.hostKeys.empty()) {
    stream->close();
    return base::Error::New("ssh: a server needs at least one host key");
  }
  std::shared_ptr<Transport> t(new Transport(std::move(stream), std::move(config)));
  if (base::Error err = t->runHandshake()) {
    t->close();
    return err;
  }
  return t;
}

base::Error Transport::runHandshake() {
  auto none = makeOpener("none", "none", {}, {}, {});
  if (!none) return none.error();
  opener_ = std::move(*none);
  auto sealer = makeSealer("none", "none", {}, {}, {});
  if (!sealer) return sealer.error();
  sealer_ = std::move(*sealer);

  writer_ = std::thread([this] { writerLoop(); });
  {
    // Our KEXINIT follows our version line at once: it does not depend on the peer's, and
    // waiting for that would cost half a round trip.
    std::lock_guard lock(writeMu_);
    const std::string line = config_.version + "\r\n";
    pending_.insert(pending_.end(), line.begin(), line.end());
    outputReady_.notify_one();
    if (base::Error err = sendKexInitLocked(/*guess=*/config_.isClient)) return err;
  }
  auto peer = readVersionLine(*stream_, config_.isClient);
  if (!peer) return peer.error();
  peerVersion_ = std::move(*peer);
  while (!firstKexDone_) {
    auto p = readRawPacket();
    if (!p) return p.error();
    if (p->empty()) return base::Error::Wrap("ssh: empty packet", ErrProtocol);
    switch ((*p)[0]) {
      case kMsgKexInit:
        if (base::Error err = handleKexInit(std::move(*p))) return err;
        break;
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
        break;  // refused later if strict KEX is agreed (the KEXINIT was not first)
      case kMsgDisconnect:
        return disconnectError(*p);
      default:
        return unexpected((*p)[0]);
    }
  }
  return base::Error();
}

const std::string& Transport::clientVersion() const {
  return config_.isClient ? config_.version : peerVersion_;
}

const std::string& Transport::serverVersion() const {
  return config_.isClient ? peerVersion_ : config_.version;
}

std::vector<std::string> Transport::serverSigAlgs() const {
  std::lock_guard lock(writeMu_);
  return serverSigAlgs_;
}

uint32_t Transport::outgoingSequence() const {
  std::lock_guard lock(writeMu_);
  return out_.seq;
}

uint64_t Transport::keyExchanges() const {
  std::lock_guard lock(writeMu_);
  return kexCount_;
}

Negotiated Transport::negotiated() const {
  std::lock_guard lock(writeMu_);
  return negotiated_;
}

// --- reading ---

base::Error Transport::fill(size_t n) {
  const bool interruptible = readRole_ == ReadRole::kApplication;
  while (inEnd_ - inStart_ < n) {
    if (inStart_ + n > inBuf_.size()) {
      std::memmove(inBuf_.data(), inBuf_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
      inBuf_.resize(std::max({n, inBuf_.size(), kBulkReadBuffer}));
    }
    std::span<uint8_t> room(inBuf_.data() + inEnd_, inBuf_.size() - inEnd_);
    auto got = interruptible ? stream_->readInterruptible(room) : stream_->read(room);
    if (!got) return got.error();
    if (*got == 0) return ErrEOF;
    inEnd_ += *got;
  }
  return base::Error();
}

base::Result<Bytes> Transport::readRawPacket() {
  const size_t first = opener_->firstChunk();
  if (!inLength_) {
    if (base::Error err = fill(first)) return err;
    auto length =
        opener_->packetLength(in_.seq, std::span<const uint8_t>(&inBuf_[inStart_], first));
    if (!length) return length.error();
    inLength_ = *length;
  }
  const size_t whole = first + opener_->remainingAfter(*inLength_);
  if (base::Error err = fill(whole)) return err;
  inLength_.reset();
  auto payload = opener_->open(in_.seq, std::span<uint8_t>(&inBuf_[inStart_], whole));
  if (!payload) return payload.error();
  Bytes out(payload->begin(), payload->end());
  inStart_ += whole;
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  lastSeqRead_ = in_.seq;
  in_.bytes += whole;
  ++in_.packets;
  ++packetsRead_;
  // Wraps at 2^32 as RFC 4253 6.4 requires, except during the first key exchange: there a
  // wrap could hide packets the peer injected before the keys took hold (strict KEX rules).
  if (++in_.seq == 0 && !firstKexDone_) return sequenceWrapped("incoming");
  return out;
}

base::Result<Bytes> Transport::readPacket(ReadRole role) {
  readRole_ = role;
  for (;;) {
    if (!deferred_.empty()) {
      auto [seq, p] = std::move(deferred_.front());
      deferred_.pop_front();
      if (deferred_.empty()) deferredBytes_ = 0;  // a new exchange starts only after the last
      returnedSeq_ = seq;
      return std::move(p);
    }
    if (handedKexInit_ && role == ReadRole::kApplication) return ErrHandOff;
    base::Result<Bytes> p =
        handedKexInit_ ? base::Result<Bytes>(takeHandedKexInit()) : readRawPacket();
    if (!p) {
      if (p.error() == ErrInterrupted) return p.error();  // nothing lost; read on later
      close();
      return p.error();
    }
    if (p->empty()) {
      close();
      return base::Error::Wrap("ssh: empty packet", ErrProtocol);
    }
    const uint8_t msg = (*p)[0];
    switch (msg) {
      case kMsgKexInit:
        if (role == ReadRole::kApplication) {
          // The exchange may wait on the peer without end; only the dedicated reader may.
          handedKexInit_ = std::move(*p);
          return ErrHandOff;
        }
        if (base::Error err = handleKexInit(std::move(*p))) {
          close();
          return err;
        }
        continue;
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
        continue;
      case kMsgDisconnect:
        close();
        return disconnectError(*p);
      case kMsgExtInfo:
        if (base::Error err = handleExtInfo(*p)) {
          close();
          return err;
        }
        continue;
      default:
        break;
    }
    if (msg == kMsgNewKeys || (msg >= 30 && msg <= 49)) {
      close();
      return unexpected(msg);
    }
    checkReadLimits();
    returnedSeq_ = lastSeqRead_;
    return std::move(*p);
  }
}

Bytes Transport::takeHandedKexInit() {
  Bytes p = std::move(*handedKexInit_);
  handedKexInit_.reset();
  return p;
}

void Transport::checkReadLimits() {
  if (in_.bytes < config_.rekey.bytes && in_.packets < config_.rekey.packets) return;
  std::lock_guard lock(writeMu_);
  if (!kexSending_ && !closed_ && !writeErr_) sendKexInitLocked();
}

base::Error Transport::handleExtInfo(std::span<const uint8_t> payload) {
  if (!config_.isClient) return base::Error();  // nothing a client may tell us matters here
  Reader r(payload.subspan(1));
  uint32_t count = 0;
  if (!r.u32(count)) return base::Error::Wrap("ssh: malformed EXT_INFO", ErrProtocol);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    std::span<const uint8_t> value;
    if (!r.string(name) || !r.string(value)) {
      return base::Error::Wrap("ssh: malformed EXT_INFO", ErrProtocol);
    }
    if (name == "server-sig-algs") {
      std::vector<std::string> algs;
      std::string_view text = asText(value);
      while (!text.empty()) {
        size_t comma = text.find(',');
        algs.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
      }
      std::lock_guard lock(writeMu_);
      serverSigAlgs_ = std::move(algs);
    }
  }
  return base::Error();
}

// --- writing ---

base::Error Transport::sealAndSendLocked(std::span<const uint8_t> payload, bool wakeWriter) {
  if (closed_) return ErrConnClosed;
  if (writeErr_) return writeErr_;
  if (out_.seq == UINT32_MAX && kexCount_ == 0) {
    // The counter would wrap during the first key exchange: fatal, as for incoming packets.
    writeErr_ = sequenceWrapped("outgoing");
    kexDone_.notify_all();
    return writeErr_;
  }
  const size_t before = pending_.size();
  if (base::Error err = sealer_->seal(out_.seq, payload, pending_)) return err;
  ++out_.seq;
  out_.bytes += pending_.size() - before;
  ++out_.packets;
  if (before == 0 && wakeWriter && !writing_) {
    // The reader's answers are short and usually fit the socket at once: sending them here
    // spares waking the writer thread, which takes only what the socket would not.
    const size_t sent = stream_->tryWrite(pending_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(sent));
    if (!pending_.empty()) outputReady_.notify_one();
  }
  return base::Error();
}

base::Error Transport::writePacket(std::span<const uint8_t> payload) {
  if (payload.empty()) return base::Error::New("ssh: empty packet payload");
  std::unique_lock lock(writeMu_);
  kexDone_.wait(lock, [this] {
    return (!kexSending_ && pending_.size() < kMaxQueuedOutput) || closed_ || writeErr_;
  });
  if (base::Error err = sealAndSendLocked(payload, /*wakeWriter=*/false)) return err;
  rekeyIfDueLocked();
  // An application thread may wait: with nobody writing, it writes the queue itself, which
  // spares a hand-off to the writer thread per packet. Otherwise whoever is writing hands
  // what it finds queued afterwards to the writer thread.
  if (writing_) return base::Error();
  return writePendingLocked(lock);
}

void Transport::rekeyIfDueLocked() {
  if (kexSending_) return;
  if (out_.bytes >= config_.rekey.bytes || out_.packets >= config_.rekey.packets) {
    // The peer answers with its KEXINIT; the reader runs the exchange.
    sendKexInitLocked();
  }
}

base::Error Transport::sendFromReader(std::span<const uint8_t> payload) {
  if (payload.empty()) return base::Error::New("ssh: empty packet payload");
  base::Error overflow;
  {
    std::lock_guard lock(writeMu_);
    if (closed_) return ErrConnClosed;
    if (writeErr_) return writeErr_;
    if (kexSending_) {
      held_.emplace_back(payload.begin(), payload.end());
      heldBytes_ += payload.size();
    } else {
      if (base::Error err = sealAndSendLocked(payload)) return err;
      rekeyIfDueLocked();
    }
    if (pending_.size() + heldBytes_ <= kMaxReaderBacklog) return base::Error();
    overflow = writeErr_ = base::Error::Wrap(
        fmt::format("ssh: protocol error: the peer left more than {} MiB of our answers unread",
                    kMaxReaderBacklog >> 20),
        ErrProtocol);
    kexDone_.notify_all();
  }
  close();
  return overflow;
}

base::Error Transport::flushHeldLocked() {
  std::deque<Bytes> held;
  held.swap(held_);
  heldBytes_ = 0;
  for (const Bytes& p : held) {
    if (base::Error err = sealAndSendLocked(p)) return err;
  }
  return base::Error();
}

base::Error Transport::writeKexPacket(std::span<const uint8_t> payload) {
  std::lock_guard lock(writeMu_);
  return sealAndSendLocked(payload);
}

base::Error Transport::requestKeyExchange() {
  std::lock_guard lock(writeMu_);
  if (kexSending_) return base::Error();
  return sendKexInitLocked();
}

base::Error Transport::ReaderPath::send(std::span<const uint8_t> payload) {
  return t_.sendFromReader(payload);
}

base::Error Transport::ReaderPath::sendUnimplemented() {
  Writer msg;
  msg.byte(kMsgUnimplemented).u32(t_.returnedSeq_);
  return t_.sendFromReader(msg.bytes());
}

KexInit Transport::makeKexInit() const {
  KexInit k;
  RAND_bytes(k.cookie.data(), static_cast<int>(k.cookie.size()));
  const Algorithms& a = config_.algorithms;
  k.kexAlgorithms = a.kex.empty() ? supportedKexAlgorithms() : a.kex;
  if (!sentFirstKexInit_) {
    // Extension signals belong in the first KEXINIT only.
    if (config_.isClient) k.kexAlgorithms.emplace_back(kExtInfoClient);
    if (config_.offerStrictKex) {
      k.kexAlgorithms.emplace_back(config_.isClient ? kStrictKexClient : kStrictKexServer);
    }
  }
  if (config_.isClient) {
    k.hostKeyAlgorithms = a.hostKeys.empty() ? defaultHostKeyAlgorithms() : a.hostKeys;
  } else {
    for (const Signer& s : config_.hostKeys) {
      for (const std::string& alg : s.algorithms()) {
        bool wanted = a.hostKeys.empty() ||
                      std::find(a.hostKeys.begin(), a.hostKeys.end(), alg) != a.hostKeys.end();
        bool dup = std::find(k.hostKeyAlgorithms.begin(), k.hostKeyAlgorithms.end(), alg) !=
                   k.hostKeyAlgorithms.end();
        if (wanted && !dup) k.hostKeyAlgorithms.push_back(alg);
      }
    }
  }
  std::vector<std::string> ciphers = a.ciphers;
  if (ciphers.empty()) {
    for (auto c : cipherNames()) ciphers.emplace_back(c);
  }
  std::vector<std::string> macs = a.macs;
  if (macs.empty()) {
    for (auto m : macNames()) macs.emplace_back(m);
  }
  k.ciphersC2S = k.ciphersS2C = ciphers;
  k.macsC2S = k.macsS2C = macs;
  k.compressionC2S = k.compressionS2C = {"none"};
  return k;
}

base::Error Transport::sendKexInitLocked(bool guess) {
  KexInit k = makeKexInit();
  // RFC 4253 7.1: the client may send its first key-exchange packet for its preferred method
  // right behind its KEXINIT. When the server prefers the same, that saves a round trip;
  // otherwise the server drops it and we send the right one.
  std::unique_ptr<KexMethod> guessed;
  if (guess && !k.kexAlgorithms.empty()) {
    if (auto m = makeKex(k.kexAlgorithms[0], KexRole::Client)) {
      guessed = std::move(*m);
      k.firstKexFollows = true;
    }
  }
  ourKexInit_ = k.marshal();
  sentFirstKexInit_ = true;
  kexSending_ = true;
  if (base::Error err = sealAndSendLocked(ourKexInit_)) return err;
  if (guessed) {
    if (base::Error err =
            sealAndSendLocked(marshalKexDhInit(guessed->publicEncoding(), guessed->ourPublic()))) {
      return err;
    }
    guessedKex_ = std::move(guessed);
    guessedKexName_ = k.kexAlgorithms[0];
  }
  return base::Error();
}

void Transport::disconnect(uint32_t reason, std::string_view description) {
  {
    // Best effort: give the writer a moment to send it, but never wait on a dead peer.
    std::unique_lock lock(writeMu_);
    if (!closed_ && !writeErr_ && !kexSending_) {
      Writer msg;
      msg.byte(kMsgDisconnect).u32(reason).string(description).string("");
      if (!sealAndSendLocked(msg.bytes())) {
        kexDone_.wait_for(lock, std::chrono::seconds(2), [this] {
          return (pending_.empty() && !writing_) || writeErr_ || closed_;
        });
      }
    }
  }
  close();
}

void Transport::close() {
  if (closed_.exchange(true)) return;
  // The stream first: it wakes the writer thread if it is blocked in the stream.
  stream_->close();
  std::lock_guard lock(writeMu_);
  kexDone_.notify_all();
  outputReady_.notify_all();
}

}  // namespace ssh
