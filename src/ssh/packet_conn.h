// The packet interface between the SSH transport (framing, encryption, key exchange) and the
// layers above it (authentication, the Mux). The transport implements it; tests use the
// in-memory pipe of packet_pipe.h.
//
// Two send paths, by role. Application code calls PacketConn::writePacket, which may wait (for
// a key exchange to finish, for room in the output queue). The thread that is reading (inside
// readPacket or handling what it returned) must never wait for output: a key exchange
// finishes only when it reads the peer's answer, and a peer that does not read could stall it
// for good. It sends through the ReaderSender that readerSender() returns, which never waits.
// The reading role may pass from thread to thread (the Mux's leader/follower loop), one
// thread at a time, with a lock hand-over between them.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// The reader thread's send path. Packets keep their order with every packet sent before them
// on either path; during a key exchange they are held and go out right after our NEWKEYS.
// Nothing here waits: a peer that leaves too many of these packets unread ends the connection
// with a protocol error instead.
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
  // it. When canInterruptRead(), a wait for the peer ends in ErrInterrupted (nothing lost, the
  // connection stays usable) once interruptRead() was called.
  virtual base::Result<Bytes> readPacket() = 0;
  virtual bool canInterruptRead() const { return false; }
  // Any thread; never blocks (see Stream::interruptRead).
  virtual void interruptRead() {}

  // The send path of the thread that calls readPacket (see ReaderSender). Lives as long as
  // the connection.
  virtual ReaderSender& readerSender() = 0;

  // Closes the connection: pending and later readPacket and writePacket calls fail promptly.
  // Safe to call from any thread, more than once.
  virtual void close() = 0;
};

}  // namespace ssh
