#include "base/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"

namespace {

using namespace std::chrono_literals;

TEST(Event, SignalOnceAndStaySignalled) {
  base::Event e;
  EXPECT_FALSE(e.isSet());
  EXPECT_FALSE(e.waitFor(1ms));
  EXPECT_TRUE(e.signal());
  EXPECT_FALSE(e.signal());
  EXPECT_TRUE(e.isSet());
  e.wait();
  base::Event copy = e;
  EXPECT_TRUE(copy.isSet());
  EXPECT_TRUE(copy == e);
  EXPECT_FALSE(base::Event() == e);
}

TEST(Event, WakesWaitersOnOtherThreads) {
  base::Event e;
  std::thread t([&] { e.signal(); });
  e.wait();
  t.join();
  EXPECT_TRUE(e.isSet());
}

TEST(Event, WaitAnyReturnsTheSignalledOne) {
  base::Event a, b, c;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    b.signal();
  });
  auto which = base::Event::waitAny({a, b, c});
  t.join();
  ASSERT_TRUE(which.has_value());
  EXPECT_EQ(*which, 1u);
  // Already signalled events win at once; the lowest index among several.
  c.signal();
  EXPECT_EQ(base::Event::waitAny({a, c, b}), std::optional<size_t>(1));
}

TEST(Event, WaitAnyTimesOut) {
  base::Event a, b;
  EXPECT_EQ(base::Event::waitAny({a, b}, 5ms), std::nullopt);
  // A later signal after the time-out does not break anything (waiters were removed).
  a.signal();
  EXPECT_EQ(base::Event::waitAny({a, b}, 5ms), std::optional<size_t>(0));
}

TEST(Context, CancelPropagatesToChildren) {
  auto root = base::Context::background();
  auto parent = base::Context::withCancel(root);
  auto child = base::Context::withCancel(parent);
  EXPECT_FALSE(child.err());
  parent.cancel();
  child.done().wait();
  EXPECT_TRUE(base::is(child.err(), base::ErrCanceled));
  EXPECT_FALSE(root.err());
  // A child made from a cancelled parent starts cancelled.
  auto late = base::Context::withCancel(parent);
  EXPECT_TRUE(late.done().isSet());
}

TEST(Context, DeadlineEndsTheContext) {
  auto ctx = base::Context::withTimeout(base::Context::background(), 10ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  ctx.done().wait();
  EXPECT_TRUE(base::is(ctx.err(), base::ErrDeadlineExceeded));
  // The child inherits the earlier deadline of its parent.
  auto parent = base::Context::withTimeout(base::Context::background(), 1h);
  auto child = base::Context::withTimeout(parent, 2h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  parent.cancel();
  EXPECT_TRUE(base::is(child.err(), base::ErrCanceled));
}

}  // namespace
