// Hand-overs of the read loop between application threads and the standing reader.
#include "ssh/read_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace ssh::detail {
namespace {

using namespace std::chrono_literals;

// Ends the loop when a test leaves, so that a standing reader still waiting returns.
struct EndAtExit {
  ReadLoop& loop;
  ~EndAtExit() { loop.end(); }
};

// The standing reader takes the loop once it is left free: here the leader let go to a
// follower whose own wait was already satisfied, so the follower leaves without leading.
TEST(ReadLoop, FollowerLeavingWithoutLeadingHandsTheLoopToTheStandingReader) {
  ReadLoop loop(/*appMayLead=*/true);
  const int leaderTag = 0;
  const int followerTag = 0;
  ASSERT_TRUE(loop.tryLead(&leaderTag));

  // The standing reader watches, then, with one leader holding the loop, sleeps until it is
  // let go.
  auto standing = std::async(std::launch::async, [&] { return loop.standBy(); });
  EndAtExit ender{loop};
  std::this_thread::sleep_for(ReadLoop::kGrace * 10);

  std::mutex mu;
  std::condition_variable cv;
  ReadLoop::Waiter follower{nullptr, &mu, &cv, &followerTag};
  loop.follow(follower);
  loop.release(/*wakeFollower=*/true);  // wakes the follower, not the standing reader
  EXPECT_EQ(loop.unfollow(follower, /*passOn=*/true), std::nullopt);

  ASSERT_EQ(standing.wait_for(5s), std::future_status::ready) << "the loop was left unread";
  EXPECT_TRUE(standing.get());
  EXPECT_FALSE(loop.mayLead());  // the standing reader drives it now
}

// A follower leaving while others wait passes its wake-up to the next one.
TEST(ReadLoop, FollowerLeavingWithoutLeadingWakesTheNextFollower) {
  ReadLoop loop(/*appMayLead=*/true);
  const int leaderTag = 0, firstTag = 0, secondTag = 0;
  ASSERT_TRUE(loop.tryLead(&leaderTag));
  std::mutex mu;
  std::condition_variable cv;
  ReadLoop::Waiter first{nullptr, &mu, &cv, &firstTag};
  ReadLoop::Waiter second{nullptr, &mu, &cv, &secondTag};
  loop.follow(first);
  loop.follow(second);
  loop.release(/*wakeFollower=*/true);
  auto next = loop.unfollow(first, /*passOn=*/true);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->tag, &secondTag);
  EXPECT_TRUE(loop.tryLead(&secondTag));
  loop.end();
}

// A leader that meets a key exchange hands the loop to the standing reader: it takes it at
// once (no grace period) and no application thread may lead before it has.
TEST(ReadLoop, HandOffGoesToTheStandingReaderFirst) {
  ReadLoop loop(/*appMayLead=*/true);
  EndAtExit ender{loop};
  const int leaderTag = 0, otherTag = 0;
  ASSERT_TRUE(loop.tryLead(&leaderTag));
  EXPECT_TRUE(loop.ledByThisThread());
  EXPECT_TRUE(loop.ledFor(&leaderTag));

  auto standing = std::async(std::launch::async, [&] { return loop.standBy(); });
  std::this_thread::sleep_for(ReadLoop::kGrace * 10);  // asleep behind the leader by now
  loop.handOff();
  EXPECT_FALSE(loop.ledByThisThread());
  EXPECT_FALSE(loop.tryLead(&otherTag)) << "an application thread led before the hand-off";
  ASSERT_EQ(standing.wait_for(5s), std::future_status::ready) << "the hand-off was not taken";
  EXPECT_TRUE(standing.get());
  EXPECT_FALSE(loop.tryLead(&otherTag));  // the standing reader drives it now

  // Once it lets go, application threads lead again.
  std::thread([&] { loop.release(/*wakeFollower=*/true); }).join();
  EXPECT_TRUE(loop.tryLead(&otherTag));
}

// A leader whose packet woke a follower hands the loop to it: only waiters on that tag may take
// it next, and the follower leaving does not pass its turn on. Only the leader's own wake-ups of
// actual followers count.
TEST(ReadLoop, HandToKeepsTheLoopForTheWokenFollower) {
  ReadLoop loop(/*appMayLead=*/true);
  EndAtExit ender{loop};
  const int leaderTag = 0, followerTag = 0, otherTag = 0;
  ASSERT_TRUE(loop.tryLead(&leaderTag));
  std::mutex mu;
  std::condition_variable cv;
  ReadLoop::Waiter follower{nullptr, &mu, &cv, &followerTag};
  loop.follow(follower);

  loop.noteWoken(&otherTag);                                  // nobody follows on it
  std::thread([&] { loop.noteWoken(&followerTag); }).join();  // not the leader
  EXPECT_EQ(loop.takeWoken(), nullptr);
  loop.noteWoken(&followerTag);
  EXPECT_EQ(loop.takeWoken(), &followerTag);
  EXPECT_EQ(loop.takeWoken(), nullptr);  // once

  loop.handTo(&followerTag);
  EXPECT_FALSE(loop.ledByThisThread());
  EXPECT_FALSE(loop.mayLead());
  EXPECT_FALSE(loop.tryLead(&leaderTag));
  EXPECT_FALSE(loop.tryLead(&otherTag));
  EXPECT_EQ(loop.unfollow(follower, /*passOn=*/true), std::nullopt);
  EXPECT_TRUE(loop.tryLead(&followerTag));
}

// A loop handed to a follower that never comes back for it goes to the standing reader.
TEST(ReadLoop, AHandedLoopNobodyTakesGoesToTheStandingReader) {
  ReadLoop loop(/*appMayLead=*/true);
  EndAtExit ender{loop};
  const int leaderTag = 0, followerTag = 0;
  ASSERT_TRUE(loop.tryLead(&leaderTag));
  auto standing = std::async(std::launch::async, [&] { return loop.standBy(); });
  std::this_thread::sleep_for(ReadLoop::kGrace * 10);  // asleep behind the leader by now
  loop.handTo(&followerTag);
  ASSERT_EQ(standing.wait_for(5s), std::future_status::ready) << "the loop was left unread";
  EXPECT_TRUE(standing.get());
  EXPECT_FALSE(loop.tryLead(&followerTag));  // the standing reader drives it now
}

}  // namespace
}  // namespace ssh::detail
