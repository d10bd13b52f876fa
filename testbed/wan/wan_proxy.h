// A stand-in for a wide-area link between two programs on loopback: a TCP proxy that delays
// every byte by a one-way delay, can cap the rate of each direction behind a bounded
// bottleneck queue, can cut the link (an outage: nothing moves, bytes in flight arrive late,
// new connections get no answer) and can reset every connection it carries.
//
// One thread moves all bytes of all connections; the controls may be called from any thread
// and have taken effect when they return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace wan {

// A direction of the link: Up from the connecting client toward the target, Down back.
enum class Dir { Up = 0, Down = 1 };

// How one direction behaves.
struct LinkShape {
  std::chrono::microseconds delay{0};  // one way
  uint64_t rate = 0;                   // bytes per second; 0: no cap
  // Bytes that may wait in front of a capped link before the sender is held back; 0: what the
  // link carries in 100 ms, at least 64 KiB.
  uint64_t queue = 0;
};

class WanProxy {
 public:
  // Listens on 127.0.0.1:`listenPort` (0: any free port) and connects every accepted client
  // to 127.0.0.1:`targetPort`. A target of 0 holds new clients unanswered until setTarget.
  static base::Result<std::unique_ptr<WanProxy>> start(uint16_t listenPort, uint16_t targetPort);
  // Ends the thread and resets every connection.
  ~WanProxy();
  WanProxy(const WanProxy&) = delete;
  WanProxy& operator=(const WanProxy&) = delete;

  uint16_t port() const { return port_; }

  void setTarget(uint16_t port);
  // Applies to data that enters the link from now on; bytes already on their way keep theirs.
  void setDelay(std::chrono::microseconds oneWay);  // both directions
  void setDelay(Dir dir, std::chrono::microseconds oneWay);
  void setRate(uint64_t bytesPerSecond);  // both directions; 0 removes the cap
  void setRate(Dir dir, uint64_t bytesPerSecond);
  void setQueue(Dir dir, uint64_t bytes);
  LinkShape shape(Dir dir) const;

  // While on, no byte is read or delivered and connection attempts go unanswered (their SYNs
  // are dropped, so clients retry as they would across a dead link). Switching it off delivers
  // what was held and lets waiting clients in at their next retry.
  void outage(bool on);
  bool inOutage() const;

  // Closes every connection with a reset (both ends see ECONNRESET); queued bytes are lost.
  // Returns the number of connections reset.
  size_t resetAll();

  // Connections open at the moment, and connections accepted since the start.
  size_t connections() const;
  uint64_t accepted() const;
  // Bytes delivered in one direction since the start.
  uint64_t delivered(Dir dir) const;

 private:
  struct Engine;
  WanProxy(int listenFd, uint16_t port, int wakeFd);
  // Runs `change` under the lock, wakes the thread and waits until it has acted on it.
  template <class F>
  auto apply(F change);

  uint16_t port_;
  int wakeFd_;
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
};

// "50ms", "1s", "250us", "0": a duration; an error for anything else.
base::Result<std::chrono::microseconds> parseDuration(const std::string& text);
// "2500000" bytes per second, or with a unit: "20mbit", "1gbit", "500kbit", "3mb" (MB/s).
base::Result<uint64_t> parseRate(const std::string& text);

}  // namespace wan
