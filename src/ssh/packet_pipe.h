// An in-memory, connected pair of PacketConns: what one end writes the other reads, in order.
// For tests of everything above the transport (the Mux, the Client and Server facades).
#pragma once

#include <memory>
#include <utility>

#include "ssh/packet_conn.h"

namespace ssh {

// Closing either end ends both: the closing end fails at once, the other end reads the packets
// already queued and then gets ErrEOF; its writes are dropped, as a socket's would be lost.
// Writes never block, so the reader's send path is writePacket too. sendUnimplemented writes
// an SSH_MSG_UNIMPLEMENTED whose sequence number counts the packets this end has read (from 0).
// The pipe is no transport: IGNORE, DEBUG or DISCONNECT reach the reader like any message.
// With `interruptible`, reads can be interrupted (PacketConn::interruptRead), so a Mux lets
// its application threads lead the read loop; without, only its standing reader reads.
std::pair<std::shared_ptr<PacketConn>, std::shared_ptr<PacketConn>> makePacketPipe(
    bool interruptible = true);

}  // namespace ssh
