#include "ssh/receive_window.h"

#include <algorithm>
#include <limits>

namespace ssh {
namespace {

using namespace std::chrono_literals;

// Edges remembered; more outstanding adjustments than this only cost samples.
constexpr size_t kMaxEdges = 64;
// A pause in the data at least this long (beyond twice its rhythm) means the peer stood waiting
// for our adjustment; scheduling noise on a fast link stays within it.
constexpr auto kWaitSlack = 500us;
// A round trip this much above the empty link's (relative and absolute), with data arriving
// all the while, means a queue builds up behind the window, or the peer had more credit than it
// used: the window gives back. One that spans a pause of the peer does not: a sender that
// stops now and then (held back by flow control further on, between two transfers) needs the
// window when it goes on, and a smaller one would hold it back from then on.
// Queues shorter than kQueueSlack cost nobody a noticeable delay.
constexpr auto kQueueSlack = 10ms;
// Round trips measured at the floor while the peer waited, of which the smallest is taken for
// the path's own (the peer waits there about once per round trip: a few round trips' worth).
constexpr int kFloorSamples = 4;
// What a carried connection's packets add to its channels' data: headers, padding and MACs
// (a few percent), and the packets that are not channel data.
constexpr uint64_t kFramingShare = 8;  // an eighth
constexpr uint64_t kFramingRoom = 1024 * 1024;

uint64_t above(uint32_t size, uint32_t base) { return size > base ? size - base : 0; }

}  // namespace

void WindowShared::noteRtt(Duration rtt) {
  const int64_t ns = std::max<int64_t>(rtt.count(), 1);
  int64_t cur = minRtt_.load(std::memory_order_relaxed);
  while ((cur == 0 || ns < cur) &&
         !minRtt_.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
  }
}

void WindowShared::measuredRtt(Duration rtt) {
  minRtt_.store(std::max<int64_t>(rtt.count(), 1), std::memory_order_relaxed);
}

uint64_t WindowShared::takeGrowth(uint64_t want) {
  int64_t cur = budget_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t got = std::min<int64_t>(cur, int64_t(want));
    if (got <= 0) return 0;
    if (budget_.compare_exchange_weak(cur, cur - got, std::memory_order_relaxed)) return got;
  }
}

void WindowShared::returnGrowth(uint64_t n) { budget_.fetch_add(int64_t(n)); }

ReceiveWindow::ReceiveWindow(Limits limits, WindowShared& shared, NowFn now)
    : limits_(limits),
      shared_(shared),
      now_(now),
      size_(limits.initial),
      credit_(limits.initial),
      granted_(limits.initial) {
  shared_.addToTotal(size_);
  if (limits_.adaptive) edges_.push_back({granted_, {}, 0});
}

ReceiveWindow::~ReceiveWindow() {
  shared_.addToTotal(-int64_t(size_));
  if (grown_ != 0) shared_.returnGrowth(grown_);
}

void ReceiveWindow::carry(std::shared_ptr<const WindowShared> inner) {
  carried_ = std::move(inner);
  edges_.clear();
}

bool ReceiveWindow::arrived(uint32_t n) {
  if (n > credit_) return false;
  credit_ -= n;
  const uint64_t before = arrived_;
  arrived_ += n;
  if (!sampling()) return true;
  const Clock::time_point now = now_();
  const Clock::duration gap =
      lastArrival_ == Clock::time_point{} ? Clock::duration{} : now - lastArrival_;
  lastArrival_ = now;
  // The rhythm of the data: the longest recent pause between arrivals, slowly forgotten. A
  // link that delivers in bursts has pauses that say nothing about the peer.
  // A pause after data that stopped at an edge may be the peer waiting: it does not count.
  const bool crossing = !edges_.empty() && edges_.front().offset <= before;
  // A pause far beyond the rhythm and half a round trip long, after data that did not stop at
  // an edge: the peer had nothing to send. A round trip that spans it says nothing about a queue.
  if (!atEdge_ && gap >= std::max<Clock::duration>(shared_.minRtt() / 2, 2 * rhythm_)) {
    idleEndedAt_ = now;
  }
  if (!(crossing && atEdge_)) rhythm_ = std::max<Clock::duration>(gap, rhythm_ - rhythm_ / 32);
  // The data beyond the oldest edge: the adjustment after that edge let the peer send it.
  while (!edges_.empty() && edges_.front().offset <= before) {
    edges_.pop_front();
    if (edges_.empty()) break;
    // It waited when it stopped exactly at the edge and went on after a pause well beyond the
    // rhythm of the data before.
    const bool waited = atEdge_ && gap > 2 * rhythmAtEdge_ + kWaitSlack;
    // The reader kept up when it took most of a window in the round trip since the grant: a
    // reader that takes less limits the channel whatever the window, even when it drains its
    // backlog in bursts and leaves little unread at some grants.
    const bool readerKeptUp = taken_ - edges_.front().takenBefore >= size_ - size_ / 4;
    const bool peerIdled = idleEndedAt_ > edges_.front().sent;
    sample(now - edges_.front().sent, waited, peerIdled, readerKeptUp, now);
    atEdge_ = false;
  }
  atEdge_ = !edges_.empty() && edges_.front().offset == arrived_;
  rhythmAtEdge_ = rhythm_;
  return true;
}

void ReceiveWindow::sample(Clock::duration rtt, bool peerWaited, bool peerIdled, bool readerKeptUp,
                           Clock::time_point now) {
  // At its floor the window cannot shorten a queue any more: a round trip measured while the
  // peer waited there is the path's own, also when longer than the estimate (which may be
  // from before the path changed). The smallest of a few such: on a link whose round trip
  // carries about as much as the floor, the floor still holds a short queue, and a round trip
  // that went through it is no new path.
  if (peerWaited && size_ <= limits_.min) {
    floorRtt_ = floorWaits_ == 0 ? rtt : std::min(floorRtt_, rtt);
    if (++floorWaits_ >= kFloorSamples) {
      // A path twice as long as the estimate is another path, not a queue: what looked like a
      // queue before was its length, so growth need not be gentle.
      if (floorRtt_ > 2 * shared_.minRtt()) queueSeen_ = false;
      shared_.measuredRtt(floorRtt_);
      floorWaits_ = 0;
    } else {
      shared_.noteRtt(rtt);
    }
  } else {
    shared_.noteRtt(rtt);
    if (size_ > limits_.min) floorWaits_ = 0;
  }
  const auto base = shared_.minRtt();
  // One change per round trip: the effect of the last one shows only after it.
  const Clock::duration oneRtt = std::max<Clock::duration>(rtt, base);
  if (now - lastResize_ < oneRtt) return;
  // The peer waited for this adjustment, and got it a round trip of the empty link after it
  // was sent: the window, not the link or our reader, held it back.
  // A link that delivers in bursts adds up to one pause of its rhythm to any round trip.
  const Clock::duration jitter = rhythm_;
  if (peerWaited && readerKeptUp && rtt <= base + base / 4 + jitter + kWaitSlack) {
    // On a full link the queue that growth adds shows fully only in the round trips of the
    // data sent after it arrived, a round trip later: gentle growth waits for them.
    if (queueSeen_ && now - lastResize_ < 2 * oneRtt) return;
    // Doubling finds a long fast link in few round trips. Once a queue has shown where the
    // link's capacity lies, a doubling from there would queue a whole round trip's worth ahead
    // of everything else on the connection: growth goes on by at most a quarter per round
    // trip, and by no more than keeps the queue within a quarter of the empty link's round
    // trip. On a full link every byte of growth waits in the queue: the queue seen now (what
    // the round trip has above the empty link's, beyond the link's rhythm) plus the growth
    // (at the rate of size_ per rtt) must stay within that quarter.
    uint64_t step = size_;
    if (queueSeen_) {
      using Seconds = std::chrono::duration<double>;
      const auto queued = std::max<Clock::duration>(rtt - jitter - base, Clock::duration{});
      const double room = Seconds(base / 4 - std::min(queued, base / 4)).count();
      step = std::min<uint64_t>(size_ / 4, uint64_t(double(size_) * room / Seconds(rtt).count()));
    }
    if (size_ < limits_.max) {
      resize(uint32_t(std::min<uint64_t>(uint64_t(size_) + step, limits_.max)), now);
    }
  } else if (!peerIdled && rtt - jitter > base + base / 4 && rtt - jitter - base > kQueueSlack &&
             size_ > limits_.min) {
    // The window carried size_ per round trip of rtt (less the link's rhythm): what fills the
    // empty link is size_ * base / rtt. Come down to that with a quarter to spare for the
    // adjustments on their way, by at most three quarters at once (one sample can mislead).
    // That leaves a queue of up to a quarter of the empty link's round trip, where growth
    // (above) stops too; a window within a sixteenth of it stays: a smaller one would leave
    // the link idle while the adjustments are on their way.
    const double emptyLinkShare = std::chrono::duration<double>(base).count() /
                                  std::chrono::duration<double>(rtt - jitter).count();
    const auto fill = uint64_t(double(size_) * emptyLinkShare * 1.25);
    const uint64_t target = std::max<uint64_t>(fill, size_ / 4);
    queueSeen_ = true;
    if (target + size_ / 16 <= size_) resize(std::max(limits_.min, uint32_t(target)), now);
  }
}

void ReceiveWindow::resize(uint32_t target, Clock::time_point now) {
  if (target > size_) {
    // Growth beyond the starting size comes from the connection's budget.
    const uint64_t want = above(target, limits_.initial) - above(size_, limits_.initial);
    const uint64_t got = shared_.takeGrowth(want);
    grown_ += got;
    target -= uint32_t(want - got);
    if (target <= size_) return;
    owed_ += target - size_;
  } else {
    const uint64_t back = above(size_, limits_.initial) - above(target, limits_.initial);
    grown_ -= back;
    if (back != 0) shared_.returnGrowth(back);
    owed_ -= size_ - target;  // granted later, or never, as the reader takes data
  }
  shared_.addToTotal(int64_t(target) - int64_t(size_));
  size_ = target;
  lastResize_ = now;
}

uint32_t ReceiveWindow::takeAdjust(uint64_t unread) {
  if (carried_) {
    const uint64_t inner = carried_->windowTotal();
    const uint64_t want = inner + inner / kFramingShare + kFramingRoom;
    const auto target = uint32_t(std::clamp<uint64_t>(want, limits_.initial, limits_.max));
    if (target != size_) resize(target, now_());
  } else if (limits_.adaptive && unread > size_ / 2 && size_ > limits_.initial) {
    // A reader that falls behind takes the window back towards its starting size, a half per
    // round trip: what it has not read is memory. One hiccup of a fast reader (a busy CPU, a
    // pipe that filled) costs one halving, not the whole window.
    const Clock::time_point now = now_();
    if (now - lastResize_ >= shared_.minRtt()) resize(std::max(limits_.initial, size_ / 2), now);
  }
  // A window that changes size adjusts early: it keeps the peer from waiting whenever the window
  // would do, and gives a round-trip sample per adjustment. A fixed one adjusts at half.
  const uint32_t threshold =
      limits_.adaptive || carried_ ? std::max<uint32_t>(size_ / 8, 1) : size_ - size_ / 2;
  if (owed_ < int64_t(threshold)) return 0;
  const uint32_t n =
      uint32_t(std::min<int64_t>(owed_, std::numeric_limits<uint32_t>::max() - credit_));
  if (n == 0) return 0;
  owed_ -= n;
  credit_ += n;
  granted_ += n;
  if (sampling()) {
    edges_.push_back({granted_, now_(), taken_});
    if (edges_.size() > kMaxEdges) edges_.pop_front();
  }
  return n;
}

}  // namespace ssh
