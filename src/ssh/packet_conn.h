// The packet interface between the SSH transport (framing, encryption, key exchange) and the
// layers above it (authentication, the Mux). The transport implements it; tests use the
// in-memory pipe of packet_pipe.h. mux.h describes the threading model as a whole.
//
// Two send paths. Application data and requests go through PacketConn::writePacket, which may
// wait (for a key exchange to finish, for room in the output queue). The thread that is reading
// (inside readPacket or handling what it returned) must never wait for output: a key exchange
// finishes only when it reads the peer's answer, and a peer that does not read could stall it
// for good. It sends through the ReaderSender that readerSender() returns, which never waits;
// so do the small packets any thread owes the peer (EOF, CLOSE, window adjustments, replies),
// so that no close waits behind a stalled peer.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// The send path that never waits (the reading thread's, and any thread's control packets).
// Packets keep their order with every packet sent before them on either path; during a key
// exchange they are held and go out right after our NEWKEYS. Nothing here waits: a peer that
// leaves too many of these packets unread ends the connection with a protocol error instead.
// Safe to call from any thread.
class ReaderSender {
 public:
  // Queues one packet with the given payload (message number first).
  virtual base::Error send(std::span<const uint8_t> payload) = 0;
  // Answers the packet most recently returned by readPacket with SSH_MSG_UNIMPLEMENTED (RFC
  // 4253 section 11.4); only the connection knows that packet's sequence number.
  virtual base::Error sendUnimplemented() = 0;

 protected:
  ~ReaderSender() = default;
};

// Who calls readPacket. The role decides how the read may end, not the call path.
enum class ReadRole {
  // The connection's own reader (the Mux's standing reader, or the only thread during the
  // handshake and authentication): it may wait for the peer as long as it takes and runs key
  // exchanges inline, whatever the peer makes them wait for.
  kDedicated,
  // An application thread that leads the read loop for a while (mux.h): its wait for the peer
  // ends in ErrInterrupted once interruptRead() was called, and it never runs a key exchange:
  // when the peer starts one, readPacket returns ErrHandOff having consumed nothing, and the
  // connection must be read by its dedicated reader until the exchange is over.
  kApplication,
};

// readPacket in the application role met a key exchange (see ReadRole::kApplication).
extern const base::Error ErrHandOff;  // "ssh: read handed to the dedicated reader"

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Sends one packet with the given payload (message number first). For application threads:
  // calls are serialized, and wait while a key exchange is in progress or the output queue is
  // full. Returns an error once the connection is closed or broken.
  virtual base::Error writePacket(std::span<const uint8_t> payload) = 0;

  // Returns the payload of the next packet for the layers above. The transport handles key
  // exchange, IGNORE, DEBUG, UNIMPLEMENTED and DISCONNECT itself. A clean end of the peer's
  // stream is reported as an error that `is` ErrEOF (stream.h). One thread at a time calls
  // it, in the role it has (ReadRole); only the application role can be interrupted, and only
  // when canInterruptRead().
  virtual base::Result<Bytes> readPacket(ReadRole role = ReadRole::kDedicated) = 0;
  virtual bool canInterruptRead() const { return false; }
  // Any thread; never blocks. Makes a wait for the peer in the application role end in
  // ErrInterrupted (nothing lost, the connection stays usable); see Stream::interruptRead.
  virtual void interruptRead() {}

  // The send path of the thread that calls readPacket (see ReaderSender). Lives as long as
  // the connection.
  virtual ReaderSender& readerSender() = 0;

  // Closes the connection: pending and later readPacket and writePacket calls fail promptly.
  // Safe to call from any thread, more than once.
  virtual void close() = 0;
};

}  // namespace ssh
