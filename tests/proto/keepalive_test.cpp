/*
 * Runs proto::KeepaliveEvery against a fake connection and counts the requests sent and the closes
 * that follow. A script maps each request number to an answer, and targetOf turns the connection
 * into the send and close callbacks that the watch calls. A silent answer blocks its sender until
 * the closed event is signalled, either by the close callback or by the test itself.
 */
#include "proto/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A connection whose keepalive answers are scripted per request number.
struct FakeConnection {
  enum class Answer { Reply, Silent, Fail };
  std::function<Answer(int)> script;
  std::atomic<int> sent{0};
  std::atomic<int> closes{0};
  base::Event closed;
};

// The detached sender threads may outlive a test, so they hold the connection by shared_ptr.
proto::KeepaliveTarget targetOf(const std::shared_ptr<FakeConnection>& conn) {
  return {[conn] {
            // The counter is raised before the script sees it, so request numbers start at 1.
            int n = ++conn->sent;
            switch (conn->script(n)) {
              case FakeConnection::Answer::Reply:
                return base::Error();
              case FakeConnection::Answer::Fail:
                return base::Error::New("EOF");
              case FakeConnection::Answer::Silent:
                conn->closed.wait();
                return base::Error::New("EOF");
            }
            return base::Error();
          },
          [conn] {
            ++conn->closes;
            conn->closed.signal();
          }};
}

TEST(Keepalive, SilentPeerIsClosedAfterTheLimit) {
  auto conn = std::make_shared<FakeConnection>();
  conn->script = [](int) { return FakeConnection::Answer::Silent; };
  proto::KeepaliveEvery(targetOf(conn), std::nullopt, 5ms, 3);
  EXPECT_EQ(conn->closes, 1);
  EXPECT_EQ(conn->sent, 3);
}

TEST(Keepalive, AnswersResetTheCount) {
  // Two silent, one answer, two silent, one answer ...: never three in a row.
  auto conn = std::make_shared<FakeConnection>();
  conn->script = [](int n) {
    return n % 3 == 0 ? FakeConnection::Answer::Reply : FakeConnection::Answer::Silent;
  };
  base::Event stop;
  std::thread watch([&] { proto::KeepaliveEvery(targetOf(conn), stop, 50ms, 3); });
  while (conn->sent < 9) std::this_thread::sleep_for(1ms);
  // By now nine requests are out, which is three rounds of two silent ones and an answer.
  stop.signal();
  watch.join();
  EXPECT_EQ(conn->closes, 0);
  conn->closed.signal();  // release the blocked senders
}

TEST(Keepalive, FailedSendEndsTheWatchWithoutClosing) {
  auto conn = std::make_shared<FakeConnection>();
  conn->script = [](int n) {
    // Requests 1 to 3 are answered and the fourth returns an error, so the watch ends after
    // exactly four.
    return n < 4 ? FakeConnection::Answer::Reply : FakeConnection::Answer::Fail;
  };
  proto::KeepaliveEvery(targetOf(conn), std::nullopt, 50ms, 3);
  EXPECT_EQ(conn->sent, 4);
  EXPECT_EQ(conn->closes, 0);
}

TEST(Keepalive, StopEndsTheWatchAtOnce) {
  auto conn = std::make_shared<FakeConnection>();
  conn->script = [](int) { return FakeConnection::Answer::Reply; };
  base::Event stop;
  // Signalled before the watch starts, so the one-hour interval is not waited out and no request
  // is sent.
  stop.signal();
  proto::KeepaliveEvery(targetOf(conn), stop, 1h, 3);
  EXPECT_EQ(conn->sent, 0);
}

}  // namespace
