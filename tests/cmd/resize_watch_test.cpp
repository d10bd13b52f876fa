// The resize watcher driven by a console-size source the test controls: a window change for
// every new size and for nothing else.
#include "cmd/master/resize_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/event.h"

namespace {

using namespace std::chrono_literals;
using cmd::term::WindowSize;

// Hands out the scripted readings one per poll (nullopt: the size cannot be read), then keeps
// giving the last one; `done` fires once the script has been read to its end.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<std::optional<WindowSize>> script)
      : script_(std::move(script)) {}

  base::Result<WindowSize> read() {
    std::lock_guard lock(mu_);
    const auto& reading = script_[std::min(next_, script_.size() - 1)];
    if (++next_ == script_.size() + 1) done_.signal();  // the last one was read once more
    if (!reading) return base::Error::New("console size unknown");
    return *reading;
  }

  base::Event done() const { return done_; }

 private:
  std::mutex mu_;
  std::vector<std::optional<WindowSize>> script_;
  size_t next_ = 0;
  base::Event done_;
};

std::vector<WindowSize> sentFor(WindowSize start, std::vector<std::optional<WindowSize>> script) {
  ScriptedSource source(std::move(script));
  std::mutex mu;
  std::vector<WindowSize> sent;
  auto stop = cmd::watchResize([&] { return source.read(); },
                               [&](WindowSize s) {
                                 std::lock_guard lock(mu);
                                 sent.push_back(s);
                               },
                               start, 1ms);
  EXPECT_TRUE(source.done().waitFor(10s));
  stop();
  return sent;
}

TEST(WatchResize, SendsEachNewSizeOnce) {
  const WindowSize start{80, 24};
  struct Case {
    const char* name;
    std::vector<std::optional<WindowSize>> readings;
    std::vector<WindowSize> sent;
  } cases[] = {
      {"unchanged", {{{80, 24}}, {{80, 24}}}, {}},
      {"one change, then steady", {{{80, 24}}, {{100, 30}}, {{100, 30}}}, {{100, 30}}},
      {"width only", {{{120, 24}}}, {{120, 24}}},
      {"height only", {{{80, 40}}}, {{80, 40}}},
      {"unreadable sizes are skipped",
       {std::nullopt, {{90, 20}}, std::nullopt, {{90, 20}}},
       {{90, 20}}},
      {"back to the start size is a change", {{{100, 30}}, {{80, 24}}}, {{100, 30}, {80, 24}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentFor(start, c.readings), c.sent) << c.name;
  }
}

TEST(WatchResize, AnUnreadableStartSizeSendsTheFirstReadableOne) {
  // The terminal request said 80 by 24 because the size could not be read.
  EXPECT_EQ(sentFor({80, 24}, {std::nullopt, {{132, 43}}}), (std::vector<WindowSize>{{132, 43}}));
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
