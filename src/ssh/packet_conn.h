// The packet interface between the SSH transport (framing, encryption, key exchange) and the
// connection layer (Mux). The transport implements it; tests use the in-memory pipe of
// packet_pipe.h.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Sends one packet with the given payload (message number first). Safe to call from any
  // thread; calls are serialized, and block while a key exchange is in progress. Returns an
  // error once the connection is closed or broken.
  virtual base::Error writePacket(std::span<const uint8_t> payload) = 0;

  // Returns the payload of the next connection-layer packet. The transport handles key
  // exchange, IGNORE and DEBUG itself. A clean end of the peer's stream is reported as an error
  // that `is` ErrEOF (stream.h). Only one thread (the Mux reader) calls it.
  virtual base::Result<Bytes> readPacket() = 0;

  // Closes the connection: pending and later readPacket and writePacket calls fail promptly.
  // Safe to call from any thread, more than once.
  virtual void close() = 0;

  // Answers the packet most recently returned by readPacket with SSH_MSG_UNIMPLEMENTED (RFC
  // 4253 section 11.4). Only the transport knows that packet's sequence number, so the Mux asks
  // it through this hook; it is called from the thread that calls readPacket, right after the
  // packet was read. The default sends nothing.
  virtual base::Error sendUnimplemented() { return base::Error(); }
};

}  // namespace ssh
