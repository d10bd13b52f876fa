#include "cmd/master/console_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/event.h"

namespace {

using namespace std::chrono_literals;

TEST(CloseAll, ClosesInOrder) {
  std::vector<int> order;
  cmd::closeAll({[&] { order.push_back(1); }, [&] { order.push_back(2); }, nullptr});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CloseAll, AHangingCloseDoesNotHoldTheCaller) {
  auto release = std::make_shared<base::Event>();
  auto secondRan = std::make_shared<std::atomic<bool>>(false);
  cmd::closeAll({[release] { release->wait(); }, [secondRan] { *secondRan = true; }}, 20ms);
  // closeAll returned although the first close still hangs; the second waits behind it.
  EXPECT_FALSE(*secondRan);
  release->signal();
  for (int i = 0; i < 1000 && !*secondRan; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*secondRan);
}

TEST(Status, OneTimeStampedLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  cmd::status("Verbindung unterbrochen");
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  EXPECT_TRUE(std::regex_match(
      line, std::regex("\r\n\\[\\d\\d:\\d\\d:\\d\\d\\] Verbindung unterbrochen\r\n")))
      << line;
}

}  // namespace
