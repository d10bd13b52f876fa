// The interrupt layer on POSIX: while a route or subscription lives, SIGINT calls it instead of
// ending the process, and the previous disposition returns afterwards.
#include "cmd/master/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Atomic because the signal handler changes it and may interrupt the test at any point.
std::atomic<int> previousHandlerCalls = 0;
void previousHandler(int) { ++previousHandlerCalls; }

template <typename Pred>
bool eventually(Pred pred) {
  // Up to 500 tries 2 ms apart, about one second, then a last look after the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(InterruptRoute, EachInterruptCallsTheRouteAndThePreviousHandlerReturns) {
  struct sigaction mine {
  }, saved{};
  mine.sa_handler = previousHandler;
  sigemptyset(&mine.sa_mask);
  sigaction(SIGINT, &mine, &saved);
  previousHandlerCalls = 0;
  {
    std::atomic<int> calls = 0;
    cmd::InterruptRoute route([&] { ++calls; });
    raise(SIGINT);
    // Waits for the first call before raising again: pending SIGINTs do not queue, so two in quick
    // succession could merge into one.
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    raise(SIGINT);
    ASSERT_TRUE(eventually([&] { return calls == 2; }));
    EXPECT_EQ(previousHandlerCalls, 0);
  }
  // No waiting here, since raise returns after the handler has run.
  raise(SIGINT);
  EXPECT_EQ(previousHandlerCalls, 1);
  sigaction(SIGINT, &saved, nullptr);
}

TEST(InterruptSubscription, AnInterruptSignalsTheEvent) {
  // Ignoring SIGINT beforehand shows that a subscription receives it even then, and keeps a stray
  // one from ending the test process.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &saved);
  {
    cmd::InterruptSubscription subscription;
    EXPECT_FALSE(subscription.event().isSet());
    raise(SIGINT);
    EXPECT_TRUE(subscription.event().waitFor(5s));
  }
  sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
