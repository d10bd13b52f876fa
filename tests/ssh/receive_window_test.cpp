// The receive window that follows the link, run against a simulated link in simulated time: a
// sender that always has data and sends whatever the window allows, a bottleneck with a rate and
// an unbounded queue, a one-way delay each way, and a reader that takes data at its own pace.
#include "ssh/receive_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace ssh {
namespace {

using namespace std::chrono_literals;
using Clock = ReceiveWindow::Clock;
using Duration = Clock::duration;

Clock::time_point simNow{};
Clock::time_point fakeNow() { return simNow; }

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kPacket = 32 * 1024;

struct LinkSpec {
  double rate;        // bytes per second at the bottleneck (sender → receiver)
  Duration oneWay;    // propagation delay, each way
  double readerRate;  // bytes per second the reader takes; 0: at once
  // Whether the round trip of the empty link was seen before the data (we opened the channel
  // and timed the answer).
  bool openTimed = true;
  Duration openRtt{};  // what the open measured, when not the link's own (0: 2 × oneWay)
  // The bottleneck hands on what it carried in bursts this long (0: packet by packet), as a
  // shaper or a busy relay does.
  Duration burst{};
  // Each packet reaches the receiver up to this much later than the link would deliver it (in
  // order; a pseudo-random share of it), as the processes and sockets along a real path add.
  Duration jitter{};
  // The reader stops for readerPause after every readerBurst bytes (0: never), as one that
  // hands the data on through a pipe or a socket that now and then fills.
  uint64_t readerBurst = 0;
  Duration readerPause{};
  // The sender has nothing more to send for senderPause after every senderBurst bytes (0:
  // never), as one held back by flow control further on, or between two transfers.
  uint64_t senderBurst = 0;
  Duration senderPause{};
};

struct Outcome {
  uint32_t finalSize = 0;
  uint32_t largestSize = 0;
  double throughput = 0;                 // bytes per second over the last half
  Duration worstQueueDelay{};            // at the bottleneck, from `settled` on
  uint64_t largestUnread = 0;            // bytes arrived and not read
  uint32_t smallestSizeAfterGrowth = 0;  // from the moment it first reached 32 MiB
  uint32_t smallestSize = 0;
  bool overran = false;  // the sender sent beyond the window
};

// Runs the link for `total` of simulated time; the queue is watched from `settled` on (default:
// the second half).
Outcome simulate(const LinkSpec& link, ReceiveWindow::Limits limits, Duration total,
                 uint64_t budget = uint64_t(1) << 40, Duration settled = Duration::max()) {
  simNow = Clock::time_point{} + 1s;
  WindowShared shared(budget);
  ReceiveWindow window(limits, shared, &fakeNow);
  if (link.openTimed) {
    shared.noteRtt(link.openRtt.count() != 0 ? link.openRtt : 2 * link.oneWay);
  }
  Outcome out;

  // Events in time order; each is a function of the simulation.
  std::multimap<Clock::time_point, std::function<void()>> events;
  uint64_t senderCredit = limits.initial;  // the sender's view
  Clock::time_point linkFree = simNow;     // when the bottleneck finishes its queue
  uint64_t unread = 0;
  const Clock::time_point half = simNow + total / 2;
  const Clock::time_point watchQueue = simNow + std::min(settled, total / 2);
  uint64_t bytesAfterHalf = 0;
  bool readerScheduled = false;

  std::function<void()> send;
  std::function<void()> read;
  auto grant = [&](uint32_t n) {
    events.emplace(simNow + link.oneWay, [&, n] {
      senderCredit += n;
      send();
    });
  };
  auto settle = [&] {
    if (uint32_t n = window.takeAdjust(unread)) grant(n);
  };
  Clock::time_point readerFree = simNow;  // the reader is busy with its last chunk until then
  uint64_t readSinceBreak = 0;
  read = [&] {
    readerScheduled = false;
    if (unread == 0) return;
    const uint64_t n = std::min<uint64_t>(unread, kPacket);
    unread -= n;
    window.consumed(uint32_t(n));
    settle();
    readerFree = simNow + Duration(int64_t(1e9 * double(n) / link.readerRate));
    readSinceBreak += n;
    if (link.readerBurst != 0 && readSinceBreak >= link.readerBurst) {
      readerFree += link.readerPause;
      readSinceBreak = 0;
    }
    if (unread != 0) {
      readerScheduled = true;
      events.emplace(readerFree, read);
    }
  };
  uint64_t noise = 1;
  Clock::time_point lastDelivered{};
  uint64_t sentSinceBreak = 0;
  bool senderPaused = false;
  send = [&] {
    while (senderCredit != 0 && !senderPaused) {
      if (link.senderBurst != 0 && sentSinceBreak >= link.senderBurst) {
        senderPaused = true;
        events.emplace(simNow + link.senderPause, [&] {
          senderPaused = false;
          sentSinceBreak = 0;
          send();
        });
        return;
      }
      uint32_t n = uint32_t(std::min<uint64_t>(senderCredit, kPacket));
      if (link.senderBurst != 0)
        n = uint32_t(std::min<uint64_t>(n, link.senderBurst - sentSinceBreak));
      sentSinceBreak += n;
      senderCredit -= n;
      const Clock::time_point start = std::max(linkFree, simNow);
      linkFree = start + Duration(int64_t(1e9 * double(n) / link.rate));
      if (simNow >= watchQueue) out.worstQueueDelay = std::max(out.worstQueueDelay, start - simNow);
      Clock::time_point delivered = linkFree;
      if (link.burst.count() != 0) {
        const auto since = (linkFree - Clock::time_point{}).count();
        const auto period = link.burst.count();
        delivered = Clock::time_point{} + Duration((since + period - 1) / period * period);
      }
      if (link.jitter.count() != 0) {
        noise = noise * 6364136223846793005ull + 1442695040888963407ull;  // an LCG: repeatable
        const double share = double(noise >> 11) / double(uint64_t(1) << 53);
        delivered += Duration(int64_t(share * double(link.jitter.count())));
        delivered = std::max(delivered, lastDelivered);
        lastDelivered = delivered;
      }
      events.emplace(delivered + link.oneWay, [&, n] {
        if (!window.arrived(n)) out.overran = true;
        if (simNow >= half) bytesAfterHalf += n;
        unread += n;
        out.largestUnread = std::max(out.largestUnread, unread);
        if (link.readerRate == 0) {
          unread -= n;
          window.consumed(n);
          settle();
        } else if (!readerScheduled) {
          readerScheduled = true;
          events.emplace(std::max(simNow, readerFree), read);
        }
        out.largestSize = std::max(out.largestSize, window.size());
        out.smallestSize =
            out.smallestSize == 0 ? window.size() : std::min(out.smallestSize, window.size());
        if (out.largestSize >= 32 * kMiB) {
          out.smallestSizeAfterGrowth = out.smallestSizeAfterGrowth == 0
                                            ? window.size()
                                            : std::min(out.smallestSizeAfterGrowth, window.size());
        }
      });
    }
  };

  send();
  const Clock::time_point end = simNow + total;
  while (!events.empty() && events.begin()->first <= end && !out.overran) {
    auto it = events.begin();
    simNow = it->first;
    auto fn = std::move(it->second);
    events.erase(it);
    fn();
  }
  out.finalSize = window.size();
  out.throughput = double(bytesAfterHalf) / std::chrono::duration<double>(total / 2).count();
  return out;
}

const ReceiveWindow::Limits kAdaptive{};  // 2 MiB start, 256 KiB .. 64 MiB

TEST(ReceiveWindow, GrowsOnALongFastLinkUpToItsCeiling) {
  // 100 ms round trip at 400 MB/s: 40 MB in flight fill the link.
  Outcome o = simulate({.rate = 400e6, .oneWay = 50ms, .readerRate = 0}, kAdaptive, 10s);
  EXPECT_FALSE(o.overran);
  EXPECT_GT(o.finalSize, 32 * kMiB);
  EXPECT_LE(o.largestSize, 64 * kMiB);
  EXPECT_GT(o.throughput, 0.9 * 400e6);

  // The fixed window moves one window per round trip.
  Outcome fixed = simulate({.rate = 400e6, .oneWay = 50ms, .readerRate = 0},
                           {.initial = 2 * kMiB, .adaptive = false}, 10s);
  EXPECT_EQ(fixed.finalSize, 2 * kMiB);
  EXPECT_LT(fixed.throughput, 25e6);
}

// The channel was opened while the path was short (another route, a link that changed): the
// window must not take the longer round trip for a queue for long. Within a few seconds it
// finds the path's round trip at its floor and grows as on a fresh link (the last 4 of 8 s at
// full speed).
TEST(ReceiveWindow, FollowsARoundTripThatGrewAfterTheOpen) {
  Outcome o =
      simulate({.rate = 400e6, .oneWay = 50ms, .readerRate = 0, .openRtt = 400us}, kAdaptive, 8s);
  EXPECT_FALSE(o.overran);
  EXPECT_GT(o.finalSize, 32 * kMiB);
  EXPECT_GT(o.throughput, 0.9 * 400e6);
}

TEST(ReceiveWindow, OnASlowLinkKeepsTheQueueShort) {
  // 20 Mbit/s with 100 ms round trip: 250 kB fill the link; the starting 2 MiB would queue for
  // most of a second.
  const LinkSpec slow{.rate = 2.5e6, .oneWay = 50ms, .readerRate = 0};
  // Within two seconds of the start: the window comes down to what the link carries in a
  // round trip at once, not by small steps of one round trip (seconds) each.
  Outcome o = simulate(slow, kAdaptive, 60s, uint64_t(1) << 40, 2s);
  EXPECT_FALSE(o.overran);
  EXPECT_LT(o.worstQueueDelay, 50ms);
  EXPECT_GT(o.throughput, 0.9 * 2.5e6);
  EXPECT_GE(o.finalSize, kAdaptive.min);

  Outcome fixed = simulate(slow, {.initial = 2 * kMiB, .adaptive = false}, 60s);
  EXPECT_GT(fixed.worstQueueDelay, 500ms);

  // A shaper that delivers in bursts leaves pauses in the data that are no sign of a peer
  // waiting for the window.
  LinkSpec bursty = slow;
  bursty.burst = 40ms;
  Outcome shaped = simulate(bursty, kAdaptive, 60s);
  EXPECT_FALSE(shaped.overran);
  EXPECT_LT(shaped.worstQueueDelay, 100ms);
  EXPECT_GT(shaped.throughput, 0.9 * 2.5e6);
  EXPECT_LE(shaped.largestSize, kAdaptive.initial);

  // Without the empty link's round trip (a channel the peer opened, the queue there from the
  // first byte), it cannot tell a queue from a slow peer: it must at least not grow.
  LinkSpec unknown = slow;
  unknown.openTimed = false;
  Outcome blind = simulate(unknown, kAdaptive, 60s);
  EXPECT_FALSE(blind.overran);
  EXPECT_LE(blind.largestSize, kAdaptive.initial);
  EXPECT_GT(blind.throughput, 0.9 * 2.5e6);
}

// A real path adds its own noise to every round trip: processes and sockets on the way. The
// window must neither take that noise for room to grow (each step of growth queues behind the
// last) nor, at its floor on a link that carries about as much per round trip, take a round
// trip through the floor's own queue for the path's: either lets the queue run past half a
// round trip, where a line typed in another session arrives twice as late as on the idle link.
TEST(ReceiveWindow, OnANoisySlowPathTheQueueStaysWithinHalfARoundTrip) {
  for (double rate : {2.0e6, 2.2e6, 2.4e6, 2.6e6, 2.8e6, 3.0e6}) {
    SCOPED_TRACE(rate);
    Outcome o = simulate({.rate = rate, .oneWay = 50ms, .readerRate = 0, .jitter = 20ms}, kAdaptive,
                         60s, uint64_t(1) << 40, 3s);
    EXPECT_FALSE(o.overran);
    EXPECT_LT(o.worstQueueDelay, 50ms);
    EXPECT_GT(o.throughput, 0.9 * rate);
  }
}

// A sender that stops now and then leaves the peer's credit unused for a while: no queue, and
// no reason to give back a window that it needs each time it goes on.
TEST(ReceiveWindow, ASenderThatPausesKeepsItsWindow) {
  struct Case {
    const char* name;
    uint64_t burst;
    Duration pause;
  };
  for (const Case& c : {
           // Held back by a smaller fixed window further on (about 1.6 MB), across the same
           // 100 ms round trip. (Had it stopped exactly at one of our window's edges, the pause
           // would look like the peer waiting for a round trip that grew.)
           Case{"flow control further on", 1600000, 100ms},
           // Transfers of 8 MiB with half a second between them.
           Case{"one transfer after another", 8 * kMiB, 500ms},
       }) {
    SCOPED_TRACE(c.name);
    Outcome o = simulate({.rate = 400e6,
                          .oneWay = 50ms,
                          .readerRate = 0,
                          .senderBurst = c.burst,
                          .senderPause = c.pause},
                         kAdaptive, 20s);
    EXPECT_FALSE(o.overran);
    EXPECT_GE(o.smallestSize, kAdaptive.initial);
    const double busy = double(c.burst) / 400e6 + std::chrono::duration<double>(c.pause).count();
    EXPECT_GT(o.throughput, 0.9 * double(c.burst) / busy);
  }
}

TEST(ReceiveWindow, ASlowReaderKeepsItAtItsStartingSize) {
  // The link could carry far more than the reader takes: the window must not grow, and what
  // waits unread stays within it.
  Outcome o = simulate({.rate = 400e6, .oneWay = 50ms, .readerRate = 1e6}, kAdaptive, 20s);
  EXPECT_FALSE(o.overran);
  EXPECT_LE(o.largestSize, kAdaptive.initial);
  EXPECT_LE(o.largestUnread, kAdaptive.initial);
}

// A reader that takes data in bursts: the window follows what it takes per round trip, not
// the backlog it happens to leave at one moment.
TEST(ReceiveWindow, ABurstyReaderGetsTheWindowItsRateNeeds) {
  struct Case {
    const char* name;
    double linkRate;
    uint64_t burst;
    Duration pause;
  };
  for (const Case& c : {
           // 25 MB/s on average against an 80 MB/s link: each burst leaves little unread at
           // the grant after a pause, which must not let the window grow to the link's size.
           Case{"slower than the link", 80e6, 256 * 1024, 10ms},
           // 83 MB/s on average against a 40 MB/s link: the link's 4 MB must fill.
           Case{"faster than the link", 40e6, 2 * kMiB, 20ms},
       }) {
    SCOPED_TRACE(c.name);
    const double readerAverage = double(c.burst) / (double(c.burst) / 400e6 +
                                                    std::chrono::duration<double>(c.pause).count());
    Outcome o = simulate({.rate = c.linkRate,
                          .oneWay = 50ms,
                          .readerRate = 400e6,
                          .readerBurst = c.burst,
                          .readerPause = c.pause},
                         kAdaptive, 20s);
    EXPECT_FALSE(o.overran);
    EXPECT_GT(o.throughput, 0.9 * std::min(c.linkRate, readerAverage));
    // Unread data stays near what the reader's rate needs across a round trip (2.5 MB for the
    // slow one).
    EXPECT_LE(o.largestUnread, 2 * kAdaptive.initial);
  }
}

// A fast reader that stalls once (a busy machine, a pipe that filled): a reader that falls
// behind gives the window back a half per round trip, so one stall costs a halving or two,
// not the whole window and the seconds it took to grow.
TEST(ReceiveWindow, OneStallOfAFastReaderCostsAHalvingNotTheWindow) {
  Outcome o = simulate({.rate = 400e6,
                        .oneWay = 50ms,
                        .readerRate = 4e9,
                        .readerBurst = 1500 * kMiB,  // once, after some four seconds
                        .readerPause = 150ms},
                       kAdaptive, 10s);
  EXPECT_FALSE(o.overran);
  EXPECT_GE(o.largestSize, 32 * kMiB);
  EXPECT_GE(o.smallestSizeAfterGrowth, 8 * kMiB);
  EXPECT_LE(o.largestUnread, 64 * kMiB);
  EXPECT_GT(o.throughput, 0.8 * 400e6);
}

// A channel that carries a nested connection: its window is the inner windows' sum plus room
// for the framing, within its limits, whatever the link does.
TEST(ReceiveWindow, ACarryingChannelFollowsTheWindowsInside) {
  auto inner = std::make_shared<WindowShared>(uint64_t(1) << 40);
  std::vector<std::unique_ptr<ReceiveWindow>> innerWindows;
  for (int i = 0; i < 4; ++i) {
    innerWindows.push_back(std::make_unique<ReceiveWindow>(kAdaptive, *inner, &fakeNow));
  }
  ASSERT_EQ(inner->windowTotal(), 8 * kMiB);

  WindowShared outerShared(uint64_t(1) << 40);
  ReceiveWindow outer(kAdaptive, outerShared, &fakeNow);
  outer.carry(inner);
  // The peer may send all four inner windows' data with its framing at once.
  ASSERT_TRUE(outer.arrived(kMiB));
  outer.consumed(kMiB);
  const uint32_t want = 8 * kMiB + kMiB + kMiB;  // an eighth for framing, 1 MiB of room
  EXPECT_EQ(outer.takeAdjust(0), want - (2 * kMiB - kMiB));
  EXPECT_EQ(outer.size(), want);
  EXPECT_EQ(outer.credit(), want);
  EXPECT_TRUE(outer.arrived(want));
  EXPECT_FALSE(outer.arrived(1));

  // Within its ceiling.
  for (int i = 0; i < 40; ++i) {
    innerWindows.push_back(std::make_unique<ReceiveWindow>(kAdaptive, *inner, &fakeNow));
  }
  outer.consumed(want);
  outer.takeAdjust(0);
  EXPECT_EQ(outer.size(), kAdaptive.max);

  EXPECT_EQ(outer.credit(), kAdaptive.max);

  // Back to its starting size when the inner channels end: what was granted is used up, and
  // only the starting size is granted again.
  innerWindows.clear();
  EXPECT_EQ(inner->windowTotal(), 0u);
  ASSERT_TRUE(outer.arrived(kAdaptive.max));
  outer.consumed(kAdaptive.max);
  EXPECT_EQ(outer.takeAdjust(0), kAdaptive.initial);
  EXPECT_EQ(outer.size(), kAdaptive.initial);
  EXPECT_EQ(outer.credit(), kAdaptive.initial);
}

TEST(ReceiveWindow, GrowthOfAConnectionsChannelsStaysWithinItsBudget) {
  Outcome o = simulate({.rate = 400e6, .oneWay = 50ms, .readerRate = 0}, kAdaptive, 10s,
                       /*budget=*/6 * kMiB);
  EXPECT_FALSE(o.overran);
  EXPECT_LE(o.largestSize, kAdaptive.initial + 6 * kMiB);
  EXPECT_GT(o.largestSize, kAdaptive.initial);
}

TEST(ReceiveWindow, FixedWindowAdjustsAtHalfAndRefusesOverruns) {
  WindowShared shared(0);
  ReceiveWindow w({.initial = 1000, .adaptive = false}, shared, &fakeNow);
  EXPECT_FALSE(w.arrived(1001));
  ASSERT_TRUE(w.arrived(600));
  w.consumed(499);
  EXPECT_EQ(w.takeAdjust(0), 0u);
  w.consumed(1);
  EXPECT_EQ(w.takeAdjust(0), 500u);
  EXPECT_EQ(w.credit(), 900u);
  ASSERT_TRUE(w.arrived(900));
  EXPECT_FALSE(w.arrived(1));
}

}  // namespace
}  // namespace ssh
