// The WAN stand-in on its own: bytes arrive intact and in order whatever the link's shape,
// the delay and the rate cap hold, an outage holds bytes and connection attempts and lets
// them through afterwards, and a reset reaches both ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <random>

#include "support/tcp_echo.h"
#include "wan/wan_control.h"
#include "wan/wan_proxy.h"
#include "wan/wan_test_support.h"

namespace {

using wantest::randomBytes;
using wantest::startProxy;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::EchoService;
using testsupport::sendAndReadAll;

int connectTo(uint16_t port, bool nonBlocking = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = write(fd, data.data() + at, data.size() - at);
    ASSERT_GT(n, 0) << strerror(errno);
    at += static_cast<size_t>(n);
  }
}

// Reads exactly `n` bytes (fewer when the stream ends or fails first).
std::string readExactly(int fd, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

// A target that accepts connections for the test to drive by hand.
struct HeldTarget {
  HeldTarget() : fd(testsupport::listenLoopback(0)), port(testsupport::boundPort(fd)) {}
  ~HeldTarget() { close(fd); }
  int accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  // A client connected through `proxy` and the target's end of it.
  std::pair<int, int> connectThrough(const wan::WanProxy& proxy) {
    int client = connectTo(proxy.port());
    int server = accept();
    if (client < 0 || server < 0) throw std::runtime_error("no connection through the proxy");
    return {client, server};
  }
  int fd;
  uint16_t port;
};

void expectReset(int fd) {
  char c;
  errno = 0;
  EXPECT_EQ(read(fd, &c, 1), -1);
  EXPECT_EQ(errno, ECONNRESET) << strerror(errno);
}

TEST(WanProxy, BytesArriveIntactAndInOrderWhateverTheShape) {
  EchoService echo;
  struct Case {
    const char* name;
    std::chrono::microseconds delay;
    uint64_t rate;
    uint64_t queue;
    size_t size;
  } cases[] = {
      {"plain", 0us, 0, 0, 8 << 20},
      {"delayed", 20ms, 0, 0, 8 << 20},
      {"capped", 0us, 20'000'000, 0, 4 << 20},
      {"capped behind a tiny queue, delayed", 5ms, 20'000'000, 2000, 2 << 20},
  };
  for (const auto& c : cases) {
    auto proxy = startProxy(echo.port());
    proxy->setDelay(c.delay);
    proxy->setRate(c.rate);
    proxy->setQueue(wan::Dir::Up, c.queue);
    proxy->setQueue(wan::Dir::Down, c.queue);
    const std::string data = randomBytes(c.size, static_cast<unsigned>(c.size));
    auto got = sendAndReadAll(proxy->port(), data);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->size(), data.size() + 4) << c.name;
    EXPECT_TRUE(*got == data + "bye\n") << c.name << ": bytes differ";
    EXPECT_EQ(proxy->delivered(wan::Dir::Up), data.size()) << c.name;
    EXPECT_EQ(proxy->delivered(wan::Dir::Down), data.size() + 4) << c.name;
  }
}

TEST(WanProxy, DelayAppliesToEachDirectionAndToTheHandshake) {
  HeldTarget target;
  auto proxy = startProxy(target.port);
  proxy->setDelay(wan::Dir::Up, 60ms);
  proxy->setDelay(wan::Dir::Down, 40ms);
  const auto t0 = Clock::now();
  int client = connectTo(proxy->port());
  ASSERT_GE(client, 0);
  int server = target.accept();
  ASSERT_GE(server, 0);
  // SYN and ACK one way, SYN-ACK the other: the target sees the client no sooner than that.
  const auto accepted = Clock::now() - t0;
  EXPECT_GE(accepted, 2 * 60ms + 40ms);

  writeAll(client, "ping");
  const auto t1 = Clock::now();
  EXPECT_EQ(readExactly(server, 4), "ping");
  const auto up = Clock::now() - t1;
  writeAll(server, "pong");
  const auto t2 = Clock::now();
  EXPECT_EQ(readExactly(client, 4), "pong");
  const auto down = Clock::now() - t2;
  EXPECT_GE(up, 60ms);
  EXPECT_GE(down, 40ms);
  close(client);
  close(server);
}

TEST(WanProxy, RateCapHoldsTheDeliveredBytes) {
  EchoService echo;
  auto proxy = startProxy(echo.port());
  constexpr uint64_t kRate = 2'000'000;
  proxy->setRate(wan::Dir::Up, kRate);
  const std::string data = randomBytes(6 << 20, 5);
  std::optional<std::string> got;
  std::thread run([&] { got = sendAndReadAll(proxy->port(), data); });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(1s);
  const uint64_t delivered = proxy->delivered(wan::Dir::Up);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The link may pass no more than its rate, plus one slice of it.
  EXPECT_LE(delivered, static_cast<uint64_t>(seconds * kRate) + kRate / 500) << seconds << " s";
  EXPECT_GT(delivered, 0u);
  proxy->setRate(0);  // the rest at full speed
  run.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == data + "bye\n");
}

TEST(WanProxy, OutageHoldsBytesInFlightAndDeliversThemAfterwards) {
  HeldTarget target;
  auto proxy = startProxy(target.port);
  proxy->setDelay(10ms);
  auto [client, server] = target.connectThrough(*proxy);
  writeAll(client, "before");
  EXPECT_EQ(readExactly(server, 6), "before");

  // Sent just before the cut: still on its way when the link goes dark.
  writeAll(client, "in flight");
  proxy->outage(true);
  const std::string during = randomBytes(200000, 9);
  std::thread sender([&] { writeAll(client, during); });
  std::this_thread::sleep_for(300ms);
  pollfd p{server, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "bytes crossed during the outage";
  EXPECT_EQ(proxy->delivered(wan::Dir::Up), 6u);

  proxy->outage(false);
  EXPECT_EQ(readExactly(server, 9), "in flight");
  EXPECT_TRUE(readExactly(server, during.size()) == during);
  sender.join();
  // The way back works too.
  writeAll(server, "back");
  EXPECT_EQ(readExactly(client, 4), "back");
  close(client);
  close(server);
}

TEST(WanProxy, OutageLeavesNewConnectionsUnansweredUntilItEnds) {
  EchoService echo;
  auto proxy = startProxy(echo.port());
  proxy->outage(true);
  int fds[2] = {connectTo(proxy->port(), true), connectTo(proxy->port(), true)};
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "connected during the outage";
  }
  proxy->outage(false);
  // The clients get through at their next SYN retry (1 s, then 3 s later on Linux).
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 15000), 1);
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    ASSERT_EQ(err, 0) << strerror(err);
    fcntl(fd, F_SETFL, 0);
    writeAll(fd, "hello");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readExactly(fd, 100), "hellobye\n");
    close(fd);
  }
  // The connection that filled the accept queue during the outage never reached the target.
  EXPECT_EQ(echo.connections(), 2);
}

TEST(WanProxy, ResetReachesBothEnds) {
  HeldTarget target;
  auto proxy = startProxy(target.port);
  auto [client, server] = target.connectThrough(*proxy);
  writeAll(client, "x");
  EXPECT_EQ(readExactly(server, 1), "x");
  EXPECT_EQ(proxy->connections(), 1u);

  EXPECT_EQ(proxy->resetAll(), 1u);
  for (int fd : {client, server}) {
    expectReset(fd);
    close(fd);
  }
  EXPECT_EQ(proxy->connections(), 0u);
  // New connections work as before.
  auto [again, server2] = target.connectThrough(*proxy);
  writeAll(again, "y");
  EXPECT_EQ(readExactly(server2, 1), "y");
  close(again);
  close(server2);
}

TEST(WanProxy, AResetOnOneSideResetsTheOther) {
  HeldTarget target;
  auto proxy = startProxy(target.port);
  auto [client, server] = target.connectThrough(*proxy);
  linger l{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(server);
  expectReset(client);
  close(client);
}

TEST(WanProxy, ControlCommands) {
  EchoService echo;
  auto proxy = startProxy(0);
  struct Case {
    std::string line, answer;
  } cases[] = {
      {"delay 50ms", "ok"},
      {"delay up 7ms", "ok"},
      {"rate down 20mbit", "ok"},
      {"queue down 100000", "ok"},
      {"target 127.0.0.1:" + std::to_string(echo.port()), "ok"},
      {"outage on", "ok"},
      {"outage off", "ok"},
      {"reset", "ok 0"},
      {"stats", "ok connections=0 accepted=0 up=0 down=0"},
      {"delay 5", "error: bad duration \"5\" (units: us, ms, s)"},
      {"rate fast", "error: bad rate \"fast\""},
      {"queue 100", "error: unknown command \"queue 100\""},
      {"target 10.0.0.1:22", "error: address 10.0.0.1:22: only 127.0.0.1 is allowed"},
      {"outage maybe", "error: unknown command \"outage maybe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(wan::runControl(*proxy, c.line), c.answer) << c.line;
  EXPECT_EQ(proxy->shape(wan::Dir::Up).delay, 7ms);
  EXPECT_EQ(proxy->shape(wan::Dir::Down).delay, 50ms);
  EXPECT_EQ(proxy->shape(wan::Dir::Down).rate, 2'500'000u);
  EXPECT_EQ(proxy->shape(wan::Dir::Up).rate, 0u);
  EXPECT_EQ(proxy->shape(wan::Dir::Down).queue, 100000u);
  // A target set later receives the connections.
  auto got = sendAndReadAll(proxy->port(), "late");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "latebye\n");
}

}  // namespace
