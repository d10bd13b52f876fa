// A bidirectional byte stream with half-close: the one shape shared by sockets, WebSocket
// streams and SSH channels, so an SSH connection can run over any of them (even inside
// another SSH connection's channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace ssh {

// The fixed end-of-stream error, for operations that cannot report end of stream as a zero
// count (a connection whose peer went away, a request queue that has ended).
extern const base::Error ErrEOF;  // "EOF"
// A read given up because interruptRead was called (see Stream::readInterruptible).
extern const base::Error ErrInterrupted;  // "read interrupted"

class Stream {
 public:
  virtual ~Stream();

  // Reads at least one byte into `buf` (for a non-empty `buf`), blocking until some arrive.
  // Returns 0 at end of stream.
  virtual base::Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual base::Error write(std::span<const uint8_t> data) = 0;
  // Writes what the stream takes at once, without waiting: the count written, 0 when nothing
  // fits or the stream cannot write without waiting (the default). Errors are left for write.
  virtual size_t tryWrite(std::span<const uint8_t>) { return 0; }
  // Half-close: tells the peer no more data follows; reading stays possible.
  virtual base::Error closeWrite() = 0;
  // Closes both directions and wakes every blocked call of this stream.
  virtual void close() = 0;

  // Interruptible reads, for a thread that reads on behalf of others and must be able to stop
  // waiting (the leader of an SSH connection's read loop, see mux.h). Streams that support
  // them override all three; the others read as usual and never return ErrInterrupted.
  virtual bool canInterruptRead() const { return false; }
  // Like read, but returns ErrInterrupted, having read nothing, when it would block while an
  // interruptRead is pending (one made since the last ErrInterrupted); that consumes it.
  virtual base::Result<size_t> readInterruptible(std::span<uint8_t> buf) { return read(buf); }
  // Interrupts the blocked readInterruptible, or else the next one that would block. Any
  // thread; never blocks.
  virtual void interruptRead() {}
};

}  // namespace ssh
