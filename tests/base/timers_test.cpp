#include "base/timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Timers, CallbacksRunInTimeOrderAndNeverEarly) {
  // Shared with the callbacks, which may outlive a failed test.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;
    std::vector<bool> early;
  };
  auto seen = std::make_shared<Seen>();
  const Clock::time_point start = Clock::now();
  // Added out of order; two due at the same time keep the order they were added in.
  for (auto [id, ms] : {std::pair{3, 60}, {1, 20}, {2, 40}, {4, 60}}) {
    const Clock::time_point due = start + milliseconds(ms);
    runAt(due, [seen, id, due] {
      const bool tooEarly = Clock::now() < due;
      std::lock_guard lock(seen->mu);
      seen->order.push_back(id);
      seen->early.push_back(tooEarly);
      seen->cv.notify_all();
    });
  }
  std::unique_lock lock(seen->mu);
  ASSERT_TRUE(
      seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->order.size() == 4; }));
  EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(seen->early, std::vector<bool>(4, false));
}

}  // namespace
}  // namespace base
