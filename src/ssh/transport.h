// The SSH transport layer (RFC 4253): version exchange, binary packets with per-direction
// protection, key exchange with host-key checks, OpenSSH's strict KEX, RFC 8308 ext-info and
// rekeying. It implements PacketConn for the authentication layer and the Mux.
//
// Threading: one thread at a time reads (readPacket). The dedicated reader runs every key
// exchange inline as the packets arrive; an application thread reading in its turn hands the
// exchange back to it (ReadRole). The Mux passes the reading between threads (see mux.h). Any
// thread may write: writers seal their packet under one lock (sequence number, sealer) into an
// output queue, and one writer at a time hands the whole queue to the stream. An application
// writer (writePacket) that finds nobody writing does so itself, waiting on the stream like any
// application write; otherwise, and for every packet of the reader, the transport's own writer
// thread sends the queue (a hand-off per packet costs a context switch). Application writers wait
// while the queue is full, and while a key exchange is under way, when only key-exchange packets go
// out. The reader never waits for output: its own packets (readerSender) are sealed at once, or
// held during a key exchange and sealed right after our NEWKEYS, outside the queue limit. So two
// peers that both fill their sockets cannot deadlock when a key exchange needs an answer, and a
// reply the reader owes the peer cannot stall the exchange it is about to read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ssh/cipher.h"
#include "ssh/kex_methods.h"
#include "ssh/kexinit.h"
#include "ssh/keys.h"
#include "ssh/packet_conn.h"
#include "ssh/stream.h"
#include "ssh/wire.h"

namespace ssh {

// The peer sent SSH_MSG_DISCONNECT; the error's text carries its reason code and description.
extern const base::Error ErrDisconnected;  // "ssh: disconnected by peer"
// The peer broke the key-exchange rules (strict KEX, unexpected messages, changed host key).
extern const base::Error ErrKexProtocol;  // "ssh: key exchange protocol error"

// Algorithm lists offered in KEXINIT; an empty list means our default for that category.
struct Algorithms {
  std::vector<std::string> kex;
  std::vector<std::string> hostKeys;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// Our own rekey triggers, counted per direction since the last key exchange.
struct RekeyLimits {
  uint64_t bytes = uint64_t(1) << 30;
  uint64_t packets = uint64_t(1) << 31;
};

// Decides whether the server's host key is trusted; a non-empty error ends the handshake and
// is returned (in the chain) to the caller.
using HostKeyCallback = std::function<base::Error(const PublicKey&)>;

struct TransportConfig {
  bool isClient = true;
  // Our identification string without CR LF, e.g. "SSH-2.0-master".
  std::string version = "SSH-2.0-master";
  Algorithms algorithms;
  RekeyLimits rekey;
  // Offer strict KEX in the first KEXINIT (switched off only to test older peers' behaviour).
  bool offerStrictKex = true;
  // Client: required.
  HostKeyCallback hostKeyCallback;
  // Server: the host keys, one per key type; the algorithms follow from them.
  std::vector<Signer> hostKeys;
  // TEST ONLY: the first incoming and outgoing sequence numbers, so tests reach the 2^32 wrap
  // without sending four billion packets. Always zero outside tests.
  uint32_t testFirstIncomingSequence = 0;
  uint32_t testFirstOutgoingSequence = 0;
};

// Our default offers.
const std::vector<std::string>& defaultHostKeyAlgorithms();
// The signature algorithms a server announces in server-sig-algs.
const std::vector<std::string>& serverSignatureAlgorithms();

class Transport final : public PacketConn {
 public:
  // Runs the version exchange and the first key exchange over `stream`. On failure the stream
  // is closed.
  static base::Result<std::shared_ptr<Transport>> handshake(std::shared_ptr<Stream> stream,
                                                            TransportConfig config);
  ~Transport() override;

  base::Error writePacket(std::span<const uint8_t> payload) override;
  base::Result<Bytes> readPacket(ReadRole role = ReadRole::kDedicated) override;
  ReaderSender& readerSender() override { return readerPath_; }
  bool canInterruptRead() const override { return stream_->canInterruptRead(); }
  void interruptRead() override { stream_->interruptRead(); }
  void close() override;

  // Starts a key exchange now unless one is under way; it completes as the reader processes
  // the peer's answer.
  base::Error requestKeyExchange();
  // Sends SSH_MSG_DISCONNECT (best effort) and closes.
  void disconnect(uint32_t reason, std::string_view description);

  bool isClient() const { return config_.isClient; }
  // The exchange hash of the first key exchange.
  const Bytes& sessionId() const { return sessionId_; }
  const std::string& ourVersion() const { return config_.version; }
  const std::string& peerVersion() const { return peerVersion_; }
  const std::string& clientVersion() const;
  const std::string& serverVersion() const;
  // The server's host key (the same after every rekey).
  const PublicKey& hostKey() const { return hostKey_; }
  // Client: the algorithms of the server's server-sig-algs extension (empty when none came).
  std::vector<std::string> serverSigAlgs() const;
  // Whether both sides agreed on strict KEX in the first exchange.
  bool strictKex() const { return strict_; }
  // The next outgoing and incoming sequence numbers. The incoming one belongs to the reader:
  // ask only while no other thread reads.
  uint32_t outgoingSequence() const;
  uint32_t incomingSequence() const { return in_.seq; }
  // Key exchanges completed so far (both directions switched), the first included.
  uint64_t keyExchanges() const;
  // The algorithms chosen by the latest key exchange.
  Negotiated negotiated() const;

 private:
  class ReaderPath final : public ReaderSender {
   public:
    explicit ReaderPath(Transport& t) : t_(t) {}
    base::Error send(std::span<const uint8_t> payload) override;
    base::Error sendUnimplemented() override;

   private:
    Transport& t_;
  };

  struct Counters {
    uint32_t seq = 0;
    uint64_t bytes = 0;    // since the last key exchange
    uint64_t packets = 0;  // since the last key exchange
  };

  Transport(std::shared_ptr<Stream> stream, TransportConfig config);
  base::Error runHandshake();

  // Reading (only the reading thread, in readRole_). In the application role a wait for more
  // bytes may end in ErrInterrupted; the bytes and the length already read stay for the next
  // call, whoever makes it.
  base::Error fill(size_t n);
  base::Result<Bytes> readRawPacket();
  Bytes takeHandedKexInit();
  base::Result<Bytes> readKexPacket(bool firstKex);
  base::Error handleKexInit(Bytes peerKexInit);
  base::Error runClientKex(const Bytes& ourPayload, const Bytes& theirPayload, const Negotiated& n,
                           bool firstKex);
  base::Error runServerKex(const Bytes& ourPayload, const Bytes& theirPayload, const Negotiated& n,
                           bool firstKex);
  base::Error finishKex(const Negotiated& n, HashAlg hash, std::span<const uint8_t> k,
                        const Bytes& h, bool firstKex);
  base::Error handleExtInfo(std::span<const uint8_t> payload);
  void checkReadLimits();
  // The error for SSH_MSG_DISCONNECT, whatever state the connection is in.
  static base::Error disconnectError(std::span<const uint8_t> payload);

  // Writing: callers hold writeMu_. Seals into the output queue.
  // Seals `payload` into the queue. With `wakeWriter`, a packet that finds the queue empty and
  // nobody writing goes to the stream at once as far as it takes it without waiting; the writer
  // thread is woken for the rest.
  base::Error sealAndSendLocked(std::span<const uint8_t> payload, bool wakeWriter = true);
  // Writes the whole queue to the stream, without the lock meanwhile (writing_ is set).
  base::Error writePendingLocked(std::unique_lock<std::mutex>& lock);
  // Starts our key exchange once our own limits are reached.
  void rekeyIfDueLocked();
  base::Error sendFromReader(std::span<const uint8_t> payload);
  // Seals the reader's packets held during the key exchange (right after our NEWKEYS).
  base::Error flushHeldLocked();
  void writerLoop();
  base::Error sendKexInitLocked(bool guess = false);
  KexInit makeKexInit() const;
  base::Error writeKexPacket(std::span<const uint8_t> payload);

  TransportConfig config_;
  std::shared_ptr<Stream> stream_;
  std::string peerVersion_;
  Bytes sessionId_;
  PublicKey hostKey_;
  bool strict_ = false;

  // Reader state.
  ReadRole readRole_ = ReadRole::kDedicated;  // of the thread reading now
  // The peer's KEXINIT that an application reader handed back, for the dedicated reader.
  std::optional<Bytes> handedKexInit_;
  std::unique_ptr<PacketOpener> opener_;
  Counters in_;
  uint64_t packetsRead_ = 0;  // ever, for the strict-KEX "first packet" rule
  uint32_t lastSeqRead_ = 0;  // of the packet readRawPacket returned last
  uint32_t returnedSeq_ = 0;  // of the packet readPacket returned last (for UNIMPLEMENTED)
  // packet_length of the packet being read, once its first chunk was opened (the opener keeps
  // state for it, so an interrupted read must not open it again).
  std::optional<uint32_t> inLength_;
  Bytes inBuf_;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  // Connection packets that arrived during a key exchange, with their sequence numbers.
  std::deque<std::pair<uint32_t, Bytes>> deferred_;
  size_t deferredBytes_ = 0;  // their payloads, plus a bookkeeping charge per packet
  bool firstKexDone_ = false;
  bool dropNextKexPacket_ = false;

  // Writer state, under writeMu_.
  mutable std::mutex writeMu_;
  std::condition_variable kexDone_;  // kex finished, queue space, or failure
  std::condition_variable outputReady_;
  std::unique_ptr<PacketSealer> sealer_;
  Counters out_;
  Bytes pending_;  // sealed packets not yet handed to the stream
  Bytes batch_;    // what the one writing (writing_) hands to the stream
  bool writing_ = false;
  std::thread writer_;
  bool kexSending_ = false;  // our KEXINIT went out, our NEWKEYS not yet
  std::deque<Bytes> held_;   // the reader's packets while kexSending_
  size_t heldBytes_ = 0;
  ReaderPath readerPath_{*this};
  Bytes ourKexInit_;  // payload of the KEXINIT we sent for the exchange under way
  // The client's guessed first key exchange, already sent behind its first KEXINIT.
  std::unique_ptr<KexMethod> guessedKex_;
  std::string guessedKexName_;
  bool sentFirstKexInit_ = false;
  std::atomic<bool> closed_ = false;
  base::Error writeErr_;
  std::vector<std::string> serverSigAlgs_;
  uint64_t kexCount_ = 0;
  Negotiated negotiated_;
};

}  // namespace ssh
