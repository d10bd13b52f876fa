// SSH channels (RFC 4254 section 5): the application's handle to one multiplexed stream of a
// connection, made by Mux::openChannel or IncomingChannel::accept.
//
// Threading: every method may be called from any thread, concurrently with the others. Calls
// block only on this channel's own state (window space, data, a reply), never on other
// channels, and every blocked call wakes when the channel or the connection is closed. A
// blocked call may meanwhile run the connection's read loop for every channel (mux.h). Reads
// of one stream by several threads at once get the data in some interleaving; each write call
// goes out contiguously.
//
// Lifetime: Channel and ChannelStderr are cheap handles that share the channel. When the last
// handle is dropped, the channel is closed (CLOSE sent) if nobody did so before.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event.h"
#include "ssh/stream.h"
#include "ssh/wire.h"

namespace ssh {

class Mux;

namespace detail {
class ChannelCore;
class PendingReply;
struct ChannelOwner;
class MuxCore;
}  // namespace detail

// Writes, requests and request waits on a channel that either side has closed.
extern const base::Error ErrChannelClosed;  // "ssh: channel closed"
// Writes after closeWrite.
extern const base::Error ErrWriteAfterEof;  // "ssh: write after EOF"

// A channel request from the peer (SSH_MSG_CHANNEL_REQUEST).
class IncomingChannelRequest {
 public:
  const std::string& type() const { return type_; }
  bool wantReply() const { return reply_ != nullptr; }
  std::span<const uint8_t> payload() const { return payload_; }

  // Answers with SUCCESS or FAILURE when the peer wants a reply; otherwise does nothing. The
  // answers of one channel go out in the order the requests arrived, so this one may wait (in
  // the channel, not in this call) behind an earlier unanswered one. A request dropped without
  // an answer is answered with FAILURE. Only the first call counts.
  base::Error reply(bool ok);

 private:
  friend class detail::ChannelCore;
  std::string type_;
  Bytes payload_;
  std::shared_ptr<detail::PendingReply> reply_;
};

// The standard-error stream of a channel (extended data type 1). closeWrite and close act on
// the whole channel (EOF and CLOSE are per channel in SSH).
class ChannelStderr final : public Stream {
 public:
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error write(std::span<const uint8_t> data) override;
  base::Error closeWrite() override;
  void close() override;

 private:
  friend class Channel;
  explicit ChannelStderr(std::shared_ptr<detail::ChannelOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::ChannelOwner> owner_;
};

class Channel final : public Stream {
 public:
  // Channel data. read returns 0 once the peer sent EOF or CLOSE (after the data buffered
  // before it) and after our own close(); it returns the connection's error when the
  // connection ended.
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  // Sends all of `data`, waiting for window space as the peer grants it, in messages no larger
  // than the peer's maximum packet size.
  base::Error write(std::span<const uint8_t> data) override;
  // Sends EOF (once); later writes fail with ErrWriteAfterEof.
  base::Error closeWrite() override;
  // Sends CLOSE (once, after any EOF or reply still being sent), drops unread data and wakes
  // every blocked call.
  void close() override;
  // Reads that a nested connection's leader can stop (Stream::readInterruptible).
  bool canInterruptRead() const override { return true; }
  base::Result<size_t> readInterruptible(std::span<uint8_t> buf) override;
  void interruptRead() override;

  // Extended data of type 1 (standard error), both directions.
  ChannelStderr stderrStream() const;

  // Sends a channel request. With `wantReply`, waits for the peer's answer (true for
  // SUCCESS); requests with replies are sent one at a time per channel. Without, returns true
  // once sent.
  base::Result<bool> sendRequest(std::string_view type, bool wantReply,
                                 std::span<const uint8_t> payload = {});
  // The next request from the peer, in arrival order. Requests that arrived before the end
  // are all delivered; then comes ErrEOF after the peer's CLOSE, ErrChannelClosed after our
  // own close, or the connection's error.
  base::Result<IncomingChannelRequest> acceptRequest();

  // Declares that standard error may go unread (a channel used as a plain byte stream). Its
  // data then no longer holds the window: it is credited back to the peer as it arrives,
  // queued data included, and only the first `keep` bytes waiting at any time stay buffered
  // for a reader; the rest is dropped.
  void discardStderr(size_t keep = 0);
  // Declares that this channel carries `inner`, a connection nested in it. Its receive window
  // then follows the sum of inner's receive windows, with room for the framing, instead of
  // the link (receive_window.h): the inner connection sees the whole path and does the flow
  // control, and the outer window never holds it back.
  void carry(const Mux& inner);
  // Keeps at most an eighth of the peer's window in flight instead of all of it: for a peer
  // on the same machine, where a smaller share costs no speed, and a peer whose buffers cost
  // it more the larger they grow (OpenSSH's client spends its time copying into fresh memory
  // while its output buffer grows) stays fast. A peer that grants nothing for 50 ms while a write
  // is held back (one that waits for more than that share before it grants) gets five eighths from
  // then on, and after another 250 ms without a grant its whole window.
  void paceSends();
  // The share of the peer's window paceSends keeps in flight now, in eighths: 1, 5, or 8 (all
  // of it: not pacing, or pacing given up).
  uint32_t pacedShare() const;
  // The memory the receive buffers take, in bytes (for diagnostics and tests).
  size_t bufferedMemory() const;

  const std::string& type() const;
  // The channel-specific data the peer sent: the extra data of its OPEN_CONFIRMATION for a
  // channel we opened, of its CHANNEL_OPEN for a channel we accepted.
  const Bytes& extraData() const;
  uint32_t peerMaxPacket() const;
  uint32_t localId() const;
  uint32_t remoteId() const;
  // Signalled when the peer's CLOSE arrived or the connection ended: nothing new comes in
  // after that (buffered data and requests can still be read).
  base::Event done() const;
  // Whether the peer's CLOSE arrived (as opposed to the connection ending).
  bool peerClosed() const;

 private:
  friend class detail::MuxCore;
  explicit Channel(std::shared_ptr<detail::ChannelOwner> owner) : owner_(std::move(owner)) {}
  detail::ChannelCore& core() const;
  std::shared_ptr<detail::ChannelOwner> owner_;
};

}  // namespace ssh
