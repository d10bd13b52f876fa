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

class Stream {
 public:
  virtual ~Stream();

  // Reads at least one byte into `buf` (for a non-empty `buf`), blocking until some arrive.
  // Returns 0 at end of stream.
  virtual base::Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual base::Error write(std::span<const uint8_t> data) = 0;
  // Half-close: tells the peer no more data follows; reading stays possible.
  virtual base::Error closeWrite() = 0;
  // Closes both directions and wakes every blocked call of this stream.
  virtual void close() = 0;
};

}  // namespace ssh
