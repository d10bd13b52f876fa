// The resize watcher driven by a console-size source the test controls: a window change for
// every new size and for nothing else.
#include "cmd/master/resize_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/resize_watch_cases.h"

namespace {

using namespace std::chrono_literals;
using cmd::term::WindowSize;

TEST(WatchResize, SendsEachNewSizeOnce) {
  for (const auto& c : resizecases::cases()) {
    EXPECT_EQ(resizecases::sentFor(c.start, c.readings), c.sent) << c.name;
  }
}

TEST(WatchResize, StopEndsThePolling) {
  std::atomic<int> reads = 0;
  auto stop = cmd::watchResize(
      [&]() -> base::Result<WindowSize> {
        ++reads;
        return WindowSize{80, 24};
      },
      [](WindowSize) {}, {80, 24}, 1ms);
  while (reads < 3) std::this_thread::sleep_for(1ms);
  stop();
  const int after = reads;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reads, after);
}

}  // namespace
