// The SSH connection protocol (RFC 4254): global requests and channels multiplexed over one
// packet connection.
//
// The threading model of a connection (the other headers of the library point here):
//
// Who reads. At most one thread at a time runs the read loop: reads a packet, decrypts it and
// dispatches it to its channel or queue (read_loop.h). A thread that waits for something the
// loop delivers (channel data, window space, a reply, an open, a queued request) and finds
// nobody running the loop runs it itself until its own wait is satisfied, dispatching packets
// for every channel meanwhile, then lets it go for whoever waits next. A leader whose packet
// satisfied a waiting follower while its own wait goes on (a thread waiting for a rare request,
// say) hands the loop to that follower. So the thread that wants the data reads it from the
// socket itself, with no hand-off between threads per packet. Each Mux also has a standing
// reader thread: it takes the loop whenever nobody has run it for a few milliseconds (global
// requests, channel opens and rekeys are handled while no application thread reads) and hands
// it on likewise after the packet it is dispatching. This needs interruptible reads from the
// PacketConn; over one without, only the standing reader runs the loop.
//
// Who may wait on what. The standing reader may wait on the peer without bound, and only it runs
// key exchanges (an exchange waits on the peer for as long as the peer likes): an application
// thread that meets the peer's KEXINIT hands the loop to the standing reader at once and waits
// like any follower (PacketConn's ReadRole). An application thread that leads waits on the peer
// only while its read can be interrupted: every change that can end a wait (a channel closed or
// half-closed locally, an interrupted read, the connection failing) wakes the followers and
// interrupts the leader's read, through the WaitPoints of each channel and of the Mux
// (mux_internal.h), before anything is sent. So closing wakes every waiter at once, whatever the
// peer does.
//
// What never waits for the application or the peer. Whoever runs the loop never waits for the
// application: channel data goes into per-channel buffers bounded by the window we advertised,
// incoming global requests, channel opens and channel requests go into bounded queues (overflow
// is refused). Nothing the connection owes the peer waits either, whichever thread sends it:
// EOF, CLOSE, window adjustments, replies and refusals go through the connection's
// ReaderSender (packet_conn.h), which never waits, not for a key exchange, not for output
// space. Only data, requests and opens of application threads go through
// PacketConn::writePacket, which may wait.
//
// Locks. A channel's mutex may be held while taking the Mux's (to release a channel id), never
// the other way round; the read loop's lock is the innermost. No Mux or channel lock is held
// during a send or a read. Every public method may be called from any thread; close() wakes
// every blocked call of the Mux and of its channels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "ssh/channel.h"
#include "ssh/packet_conn.h"
#include "ssh/receive_window.h"
#include "ssh/wire.h"

namespace ssh {

// The error of every Mux operation after close().
extern const base::Error ErrConnClosed;  // "ssh: connection closed"
// The cause of every error that ends a connection because the peer broke the protocol.
extern const base::Error ErrProtocol;  // "ssh: protocol error"
// The cause of every channel-open refusal by the peer (see asOpenChannelError).
extern const base::Error ErrOpenRejected;  // "ssh: rejected"

struct MuxConfig {
  // Our receive window per channel starts at windowSize and, with adaptiveWindow, follows the
  // link between minWindowSize and maxWindowSize (receive_window.h); the growth beyond
  // windowSize of all channels together stays within maxConnectionWindowGrowth. Without
  // adaptiveWindow it stays at windowSize.
  uint32_t windowSize = 2 * 1024 * 1024;
  bool adaptiveWindow = true;
  uint32_t minWindowSize = 256 * 1024;
  uint32_t maxWindowSize = 64 * 1024 * 1024;
  uint64_t maxConnectionWindowGrowth = 256 * 1024 * 1024;
  // Our maximum packet size per channel.
  uint32_t maxPacket = 32 * 1024;
  // Upper bound of the data per message we send, below the peer's maximum packet size.
  uint32_t maxSendChunk = 128 * 1024;
  // When set, incoming global requests are answered with failure by the reader and
  // acceptGlobalRequest fails.
  bool refuseGlobalRequests = false;
  // Channel types accepted from the start (see registerChannelType).
  std::vector<std::string> channelTypes;
  // Bounds of the incoming queues; what arrives beyond them is refused.
  size_t maxQueuedGlobalRequests = 64;
  size_t maxQueuedChannelOpens = 64;
  size_t maxQueuedChannelRequests = 64;
  // The refusal message for channel types nobody registered; by default
  // "unknown channel type: " followed by the type.
  std::function<std::string(const std::string& type)> unknownChannelTypeMessage;
};

// Who read the connection's packets so far (see the threading notes above).
struct ReadLoopStats {
  uint64_t applicationPackets = 0;  // by application threads while they waited
  uint64_t standingPackets = 0;     // by the standing reader thread
  // Packets whose dispatch woke a thread waiting for its turn at the loop (a hand-off between
  // threads, which the loop then passes to that thread).
  uint64_t wakingPackets = 0;
};

struct GlobalReply {
  bool ok = false;
  Bytes payload;  // REQUEST_SUCCESS's request-specific data
};

// A refusal of a channel open (SSH_MSG_CHANNEL_OPEN_FAILURE).
struct OpenChannelError {
  uint32_t reason = 0;
  std::string message;
};

// "administratively prohibited", "connect failed", "unknown channel type",
// "resource shortage", or "unknown reason N".
std::string openFailureReasonText(uint32_t reason);
// The error for a refusal, with text "ssh: rejected: <reason text> (<message>)" and cause
// ErrOpenRejected.
base::Error makeOpenChannelError(uint32_t reason, std::string_view message);
// The refusal carried by `err` or any error in its chain.
std::optional<OpenChannelError> asOpenChannelError(const base::Error& err);

// A global request from the peer (SSH_MSG_GLOBAL_REQUEST).
class IncomingGlobalRequest {
 public:
  const std::string& name() const { return name_; }
  bool wantReply() const { return reply_ != nullptr; }
  std::span<const uint8_t> payload() const { return payload_; }
  // Answers (when the peer wants a reply; otherwise does nothing). Answers go out in the
  // order the requests arrived; a request dropped unanswered is answered with failure. Only
  // the first call counts.
  base::Error reply(bool ok, std::span<const uint8_t> payload = {});

 private:
  friend class detail::MuxCore;
  std::string name_;
  Bytes payload_;
  std::shared_ptr<detail::PendingReply> reply_;
};

// A channel open from the peer, waiting for accept or reject. Dropping it undecided rejects
// it (administratively prohibited).
class IncomingChannel {
 public:
  IncomingChannel(IncomingChannel&&) noexcept;
  IncomingChannel& operator=(IncomingChannel&&) noexcept;
  ~IncomingChannel();

  const std::string& type() const;
  std::span<const uint8_t> extraData() const;
  // Confirms the open, with `extraData` as the confirmation's channel-specific data.
  base::Result<Channel> accept(std::span<const uint8_t> extraData = {});
  base::Error reject(uint32_t reason, std::string_view message);

  struct Info;

 private:
  friend class detail::MuxCore;
  explicit IncomingChannel(std::unique_ptr<Info> info);
  std::unique_ptr<Info> info_;
};

// The channel type under which acceptChannel delivers opens of every type that has no
// registration of its own.
inline constexpr std::string_view kAnyChannelType = "";

class Mux {
 public:
  // Starts the standing reader thread on `conn`.
  explicit Mux(std::shared_ptr<PacketConn> conn, MuxConfig config = {});
  // Closes the connection and joins the standing reader thread. No call on this Mux may still be
  // running. Channels outlive the Mux as handles whose operations fail.
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Sends a global request. With `wantReply`, waits for the answer; such requests go out one
  // at a time (callers queue), so replies cannot be mixed up. Without, returns ok once sent.
  base::Result<GlobalReply> sendRequest(std::string_view name, bool wantReply,
                                        std::span<const uint8_t> payload = {});
  // The next global request from the peer, in arrival order.
  base::Result<IncomingGlobalRequest> acceptGlobalRequest();

  // Opens a channel and waits for the peer's answer. A refusal is an error for which
  // asOpenChannelError gives the reason and message.
  base::Result<Channel> openChannel(std::string_view type, std::span<const uint8_t> extraData = {});
  // Queues incoming opens of `type` (kAnyChannelType: of all types without their own
  // registration) for acceptChannel. Opens of unregistered types are refused by the reader
  // with reason 3 (unknown channel type).
  void registerChannelType(std::string type);
  // The next queued open of a registered type, in arrival order.
  base::Result<IncomingChannel> acceptChannel(std::string_view type);

  // Waits until the connection ends and returns why: ErrEOF when the peer closed it,
  // ErrConnClosed after close(), otherwise the transport's or a protocol error.
  base::Error wait();
  // Signalled when the connection has ended.
  base::Event done() const;
  // Ends the connection: closes the PacketConn and wakes every waiter with ErrConnClosed.
  void close();

  // For diagnostics, tests and benchmarks.
  ReadLoopStats readLoopStats() const;
  // What the receive windows of this connection's channels share (see Channel::carry).
  std::shared_ptr<const WindowShared> receiveWindows() const;

 private:
  std::shared_ptr<detail::MuxCore> core_;
  std::thread reader_;
};

}  // namespace ssh
