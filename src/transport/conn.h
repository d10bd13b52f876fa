// Stream connections: byte streams (ssh::Stream) that also know their two addresses and take
// deadlines. The relay dial returns one; an SSH channel can be presented as one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "ssh/stream.h"

namespace transport {

// The error of a read or write whose deadline passed.
extern const base::Error ErrTimeout;  // "i/o timeout"

// An address as the name of its network and its text form, e.g. {"tcp", "127.0.0.1:22"}.
struct NetAddr {
  std::string network;
  std::string text;
  friend bool operator==(const NetAddr&, const NetAddr&) = default;
};

// A network address that is just a text; its network is always "ssh-channel".
inline NetAddr Addr(std::string text) { return NetAddr{"ssh-channel", std::move(text)}; }

// A point in time after which blocked and later calls fail; std::nullopt means none.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Conn : public ssh::Stream {
 public:
  virtual NetAddr localAddr() const = 0;
  virtual NetAddr remoteAddr() const = 0;
  // Both directions at once.
  virtual base::Error setDeadline(Deadline d);
  virtual base::Error setReadDeadline(Deadline d) = 0;
  virtual base::Error setWriteDeadline(Deadline d) = 0;
};

}  // namespace transport
