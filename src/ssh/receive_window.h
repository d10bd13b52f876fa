// The receive window of one channel (RFC 4254 section 5.2), sized to follow the link.
//
// A fixed window moves at most one window per round trip: too little for a long fast link, and
// on a slow link the same window is a queue of seconds ahead of everything else on the
// connection. So the window grows while the peer is held back by it and our reader keeps up,
// and gives back when the round trip grows under load, between a floor and a ceiling, with
// the growth of all channels of a connection drawn from one budget.
//
// How the link is seen, with nothing asked of the peer: every window adjustment raises the edge
// up to which the peer may send. The first byte beyond an edge can only be sent once the next
// adjustment has reached the peer, so the time from sending that adjustment to the arrival of
// that byte is never shorter than a round trip: it is one when the peer stood at the edge
// waiting for us, longer when the peer still had credit or a queue on the way delays the data.
// Such a time taken while the peer waited (and the answer time of our channel opens, and any
// shorter time) stands for the round trip of the empty link; a later one well above it while data
// flows means a queue is building up behind the window. That the peer waited for us shows in the
// data itself: it stops exactly at an edge and resumes after a pause, where a link that is the
// bottleneck delivers it without a break.
//
// Memory stays charged by the bytes held: the peer may only send what the window allows, and
// the window grows only while the reader keeps up (takes most of a window per round trip, so a
// reader that drains a backlog in bursts is judged by its rate); one that falls behind halves
// it each round trip, down to its starting size.
//
// A channel that carries a nested SSH connection leaves the flow control to that connection
// (carry()): its window follows the inner windows instead of the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

namespace ssh {

// What the channels of one connection share.
class WindowShared {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit WindowShared(uint64_t growthBudget) : budget_(int64_t(growthBudget)) {}

  // The round trip of the empty link (zero: none seen yet).
  Duration minRtt() const { return Duration(minRtt_.load(std::memory_order_relaxed)); }
  // A time at least one round trip long (the answer to an open, a sample while the peer had
  // credit): lowers the estimate.
  void noteRtt(Duration rtt);
  // A round trip measured while the peer stood waiting for a window at its floor: it is the
  // estimate from now on, also when larger, so that a path whose round trip grew (another
  // route, another link) is not taken for a queue for ever.
  void measuredRtt(Duration rtt);

  // Takes up to `want` bytes of growth from the budget; returns how many.
  uint64_t takeGrowth(uint64_t want);
  void returnGrowth(uint64_t n);

  // The sum of the sizes of the connection's receive windows.
  uint64_t windowTotal() const { return uint64_t(total_.load(std::memory_order_relaxed)); }
  void addToTotal(int64_t delta) { total_.fetch_add(delta, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> minRtt_{0};
  std::atomic<int64_t> budget_;
  std::atomic<int64_t> total_{0};
};

class ReceiveWindow {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    uint32_t initial = 2 * 1024 * 1024;
    uint32_t min = 256 * 1024;
    uint32_t max = 64 * 1024 * 1024;
    bool adaptive = true;  // false: a fixed window of `initial`, adjusted at half of it
  };

  using NowFn = Clock::time_point (*)();

  // Starts with the window the peer was granted when the channel opened. `now` reads the clock
  // (tests give their own).
  ReceiveWindow(Limits limits, WindowShared& shared, NowFn now = &Clock::now);
  ~ReceiveWindow();
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  // `n` bytes arrived; false when they exceed what the peer may send.
  bool arrived(uint32_t n);
  // The reader took `n` bytes (or they were dropped unread): they may be granted again.
  void consumed(uint32_t n) {
    owed_ += n;
    taken_ += n;
  }
  // The adjustment due now, or 0; `unread` is what the reader has not taken yet.
  uint32_t takeAdjust(uint64_t unread);

  // The channel carries a nested connection whose channels' windows are `inner`: from now on
  // the window is the sum of theirs plus room for the inner packets' framing (within the
  // limits), and no longer follows the link. Flow control then happens once, in the inner
  // connection, which sees the whole path: two windows on one path would each take the other's
  // stalls for an idle sender or a queue and hold each other back. What this channel holds
  // stays bounded by the inner windows.
  void carry(std::shared_ptr<const WindowShared> inner);

  // What the peer may still send.
  uint32_t credit() const { return credit_; }
  // The window's current size.
  uint32_t size() const { return size_; }

 private:
  struct Edge {
    uint64_t offset;  // the peer may send up to here
    Clock::time_point sent;
    uint64_t takenBefore;  // what the reader had taken in all when it was granted
  };

  void sample(Clock::duration rtt, bool peerWaited, bool peerIdled, bool readerKeptUp,
              Clock::time_point now);
  void resize(uint32_t target, Clock::time_point now);
  bool sampling() const { return limits_.adaptive && !carried_; }

  const Limits limits_;
  WindowShared& shared_;
  const NowFn now_;
  std::shared_ptr<const WindowShared> carried_;
  uint32_t size_;
  uint32_t credit_;
  int64_t owed_ = 0;      // to grant so that the peer's credit plus the unread make size_
  uint64_t arrived_ = 0;  // in all
  uint64_t taken_ = 0;    // by the reader, in all
  uint64_t granted_;      // in all, the first window included
  uint64_t grown_ = 0;    // taken from the shared budget
  std::deque<Edge> edges_;
  Clock::time_point lastResize_{};
  Clock::time_point lastArrival_{};
  bool queueSeen_ = false;  // the window gave back for a queue once: it grows gently since
  // The latest arrival ended exactly at the oldest edge: the peer may be waiting there.
  bool atEdge_ = false;
  Clock::duration rhythm_{};         // the longest recent pause between arrivals
  Clock::duration rhythmAtEdge_{};   // as it was when the data reached the edge
  Clock::time_point idleEndedAt_{};  // the end of the latest pause of the peer
  int floorWaits_ = 0;               // round trips measured at the floor while the peer waited
  Clock::duration floorRtt_{};       // the smallest of them
};

}  // namespace ssh
