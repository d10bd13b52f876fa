// The relay connection's keepalive watch: a request every interval, and the connection closed
// after `limit` unanswered requests in a row.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/event.h"

namespace proto {

// What the watch needs of a connection: sending one keepalive request and waiting for its
// answer (positive or negative both count; an error means the connection is gone), and
// closing the connection.
struct KeepaliveTarget {
  std::function<base::Error()> sendKeepalive;
  std::function<void()> close;
};

// Runs until the stop event fires, a send fails, or `limit` waits in a row passed without an
// answer (then it closes the connection). Each request is sent on its own short-lived thread,
// which may stay blocked until the connection closes; an answer that comes after its wait
// ended is dropped and does not count.
void KeepaliveEvery(const KeepaliveTarget& target, std::optional<base::Event> stop,
                    std::chrono::nanoseconds interval, int limit);

}  // namespace proto
