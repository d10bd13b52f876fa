// TCP dialling on loopback: the plain path of Dial, IPv4 preference, cancellation, deadlines.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/context.h"
#include "ssh/socket_stream.h"
#include "transport/addrconn.h"
#include "transport/dial.h"
#include "transport/tcp.h"
#include "transport/transport_test_util.h"

namespace transport {
namespace {

using testing::readExactly;
using testing::writeText;

// A listener on [::1] only; -1 when the system has no IPv6 loopback.
struct V6Listener {
  // Stays or becomes -1 when any setup step fails; tests check it and skip.
  int fd = -1;
  uint16_t port = 0;
  // With 0 the system picks a free port; a given number lets an IPv4 and an IPv6 listener share
  // one port.
  explicit V6Listener(uint16_t want = 0) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    // Keeps the socket to IPv6 whatever the system's default is.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(want);
    socklen_t len = sizeof a;
    // The order matters: getsockname can report the chosen port only after bind, and it overwrites
    // `a` with it. Nobody calls accept on this socket; the kernel completes connections into the
    // backlog of 8, which is enough for a dial to succeed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      // Marks the failure and keeps the destructor from closing the same number twice.
      fd = -1;
      return;
    }
    port = ntohs(a.sin6_port);
  }
  ~V6Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A port on 127.0.0.1 where nobody listens.
uint16_t closedPort() {
  auto l = ssh::LoopbackListener::listen(0);
  // The port is read before `l` is destroyed, so the number returned is one that was just free to
  // bind.
  return (*l)->port();  // closed again when `l` goes
}

TEST(DialTCP, RoundTripAndAddresses) {
  auto l = ssh::LoopbackListener::listen(0);
  ASSERT_TRUE(l.ok());
  // The server side runs on its own thread because the main thread blocks in the dial and in
  // reading the reply. "hello" comes back as "hello!", which proves both directions.
  std::thread echo([&] {
    auto s = (*l)->accept();
    ASSERT_TRUE(s.ok());
    std::string got = readExactly(**s, 5);
    EXPECT_FALSE(writeText(**s, got + "!"));
  });
  auto c = Dial(base::Context::background(), fmt::format("127.0.0.1:{}", (*l)->port()));
  ASSERT_TRUE(c.ok()) << base::errorText(c.error());
  EXPECT_EQ((*c)->remoteAddr(), (NetAddr{"tcp", fmt::format("127.0.0.1:{}", (*l)->port())}));
  EXPECT_EQ((*c)->localAddr().network, "tcp");
  // The local port is picked by the system, so only the host part can be checked.
  EXPECT_TRUE((*c)->localAddr().text.starts_with("127.0.0.1:"));
  ASSERT_FALSE(writeText(**c, "hello"));
  EXPECT_EQ(readExactly(**c, 6), "hello!");
  echo.join();
  (*c)->close();
}

TEST(DialTCP, PlatformErrors) {
  uint16_t port = closedPort();
  struct Case {
    std::string address;
    std::string error;
  };
  // Only the first case reaches the network. The others fail while the address is split: no port,
  // a port that is not a number, and, for the capital scheme, one colon after "WSS" and another
  // before the port.
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", port),
       fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", port)},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"localhost:http", "dial tcp: address localhost:http: invalid port"},
      // Capital letters are no WebSocket scheme: the address goes to TCP as it is.
      {fmt::format("WSS://127.0.0.1:{}/ws", port),
       fmt::format("dial tcp: address WSS://127.0.0.1:{}/ws: too many colons in address", port)},
  };
  for (const auto& c : cases) {
    auto r = Dial(base::Context::background(), c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto refused = Dial(base::Context::background(), cases[0].address);
  // The system's error number has to survive inside the worded error, so that callers need not
  // compare text.
  EXPECT_EQ(base::sysCode(refused.error()), ECONNREFUSED);
}

TEST(DialTCP, NetworkFamilies) {
  V6Listener v6;
  if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  auto ctx = base::Context::background();
  // Something does listen on this address, so the failure can come only from the family
  // restriction of "tcp4".
  auto four = dialTCP(ctx, "tcp4", fmt::format("[::1]:{}", v6.port));
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().message(),
            fmt::format("dial tcp4 [::1]:{}: no suitable address found", v6.port));
  auto six = dialTCP(ctx, "tcp6", fmt::format("[::1]:{}", v6.port));
  ASSERT_TRUE(six.ok()) << base::errorText(six.error());
  EXPECT_EQ((*six)->remoteAddr().text, fmt::format("[::1]:{}", v6.port));
  // An unknown network name is reported as such, not as a refused connection.
  auto other = dialTCP(ctx, "udp", "127.0.0.1:1");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "dial udp 127.0.0.1:1: unknown network udp");
}

// A host with an IPv6 and an IPv4 address, IPv6 listed first, listening on both.
TEST(DialPreferIPv4, TriesIPv4FirstThenAnyFamily) {
  auto v4 = ssh::LoopbackListener::listen(0);
  ASSERT_TRUE(v4.ok());
  uint16_t port = (*v4)->port();
  // Takes the port number the IPv4 listener was given, so that one "host:port" reaches both and
  // only the remote address tells which was used. Another program may hold it on IPv6; then the
  // test is skipped.
  V6Listener v6(port);
  if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback on port " << port;
  // Replaces the system's lookup, which makes the order of the addresses fixed and the test
  // independent of DNS.
  Dialer dialer{[](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host != "dual.test") return base::Error::New("lookup " + host + ": no such host");
    return std::vector<std::string>{"::1", "127.0.0.1"};
  }};
  auto ctx = base::Context::background();
  std::string address = fmt::format("dual.test:{}", port);

  auto plain = dialTCP(ctx, "tcp", address, dialer);
  ASSERT_TRUE(plain.ok()) << base::errorText(plain.error());
  EXPECT_EQ((*plain)->remoteAddr().text, fmt::format("[::1]:{}", port));  // resolver order

  // The same lookup result now leads to the second address, so the choice is made by the
  // preference and not by the resolver's order.
  auto preferred = dialPreferIPv4(ctx, "tcp", address, dialer);
  ASSERT_TRUE(preferred.ok()) << base::errorText(preferred.error());
  EXPECT_EQ((*preferred)->remoteAddr().text, fmt::format("127.0.0.1:{}", port));

  // "tcp6" is dialled unchanged.
  auto six = dialPreferIPv4(ctx, "tcp6", address, dialer);
  ASSERT_TRUE(six.ok()) << base::errorText(six.error());
  EXPECT_EQ((*six)->remoteAddr().text, fmt::format("[::1]:{}", port));

  // IPv4 refused: the IPv4 error is dropped and the any-family dial reaches IPv6.
  v4->reset();
  auto fallback = dialPreferIPv4(ctx, "tcp", address, dialer);
  ASSERT_TRUE(fallback.ok()) << base::errorText(fallback.error());
  EXPECT_EQ((*fallback)->remoteAddr().text, fmt::format("[::1]:{}", port));
}

TEST(DialTCP, ContextEndsAHangingDial) {
  // The lookup hangs until released; only the context can end the dial.
  auto release = std::make_shared<base::Event>();
  // The event is captured by shared pointer because a lookup may still be waiting on it after the
  // dial that started it has returned.
  Dialer dialer{[release](const std::string&) -> base::Result<std::vector<std::string>> {
    release->wait();
    return base::Error::New("released");
  }};
  struct Case {
    const char* name;
    bool cancel;
    base::Error want;
  };
  const Case cases[] = {{"cancel", true, base::ErrCanceled},
                        {"deadline", false, base::ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    // Both kinds of ending go through the same checks: one context is cancelled by a thread after
    // 50 ms, the other runs out by itself after 100 ms.
    auto ctx = c.cancel ? base::Context::withCancel(base::Context::background())
                        : base::Context::withTimeout(base::Context::background(),
                                                     std::chrono::milliseconds(100));
    std::thread canceller;
    if (c.cancel) {
      // The thread holds a copy of the context; cancelling the copy ends the original too, as they
      // share their state.
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ctx.cancel();
      });
    }
    auto r = dialPreferIPv4(ctx, "tcp", "hang.test:22", dialer);
    // Joined before the fatal check, since leaving the test with a joinable thread would terminate
    // the program. In the deadline case no thread was started.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::is(r.error(), c.want)) << c.name << ": " << r.error().message();
    // The text names the dial and the host as given, "hang.test:22", as no address was ever found.
    EXPECT_EQ(r.error().message(), "dial tcp hang.test:22: " + c.want.message()) << c.name;
  }
  // Lets the lookups that are still blocked finish; it must come after the loop, or a dial could
  // end with "released" instead.
  release->signal();
  // An already-ended context fails at once.
  auto done = base::Context::withCancel(base::Context::background());
  done.cancel();
  auto r = Dial(done, "127.0.0.1:1");
  ASSERT_FALSE(r.ok());
  // The result must be the cancellation and not an error from connecting to port 1.
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled));
}

TEST(TcpConn, DeadlinesFailCallsButKeepTheConnection) {
  auto l = ssh::LoopbackListener::listen(0);
  ASSERT_TRUE(l.ok());
  // The dial can finish before accept is called, because the kernel completes the connection in
  // the listener's queue; one thread is enough here.
  auto c = dialTCP(base::Context::background(), "tcp", fmt::format("127.0.0.1:{}", (*l)->port()));
  ASSERT_TRUE(c.ok());
  auto peer = (*l)->accept();
  ASSERT_TRUE(peer.ok());
  TcpConn& conn = **c;

  // A deadline set while the read is blocked ends it.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn.setReadDeadline(std::chrono::steady_clock::now());
  });
  uint8_t b[16];
  // Nothing has been sent, so without the new deadline this read would wait forever. Setting it
  // from the other thread must wake a read already in progress, not just affect the next one.
  auto r = conn.read(b);
  setter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), ErrTimeout));

  // Cleared, the connection works again.
  ASSERT_FALSE(conn.setDeadline(std::nullopt));
  // The timeout must not have closed or damaged the connection: new data still arrives complete.
  ASSERT_FALSE(writeText(**peer, "late"));
  EXPECT_EQ(readExactly(conn, 4), "late");

  // A write deadline in the past fails a write that would block.
  ASSERT_FALSE(conn.setWriteDeadline(std::chrono::steady_clock::now()));
  // The peer reads nothing, so these 8 MiB (8 << 20 = 8388608 bytes) are meant to fill the socket
  // buffers and make the write block, where the deadline applies.
  std::string big(8 << 20, 'x');
  base::Error werr = writeText(conn, big);
  EXPECT_TRUE(base::is(werr, ErrTimeout)) << base::errorText(werr);
}

TEST(AddrConn, PassesDeadlinesToTheWrappedConnection) {
  auto l = ssh::LoopbackListener::listen(0);
  auto c = dialTCP(base::Context::background(), "tcp", fmt::format("127.0.0.1:{}", (*l)->port()));
  ASSERT_TRUE(c.ok());
  auto peer = (*l)->accept();
  // The wrapper takes over the connection and `c` is empty from here on, so everything below goes
  // through the wrapper.
  addrConn conn(std::move(*c), Addr("local"), Addr("relay.example"));
  ASSERT_FALSE(conn.setReadDeadline(std::chrono::steady_clock::now()));
  uint8_t b[4];
  auto r = conn.read(b);
  ASSERT_FALSE(r.ok());
  // No data was sent, so a timeout shows that the deadline reached the TCP connection beneath.
  EXPECT_TRUE(base::is(r.error(), ErrTimeout));
  ASSERT_FALSE(conn.setDeadline(std::nullopt));
  ASSERT_FALSE(writeText(**peer, "ok"));
  EXPECT_EQ(readExactly(conn, 2), "ok");
}

TEST(TcpConn, CloseWakesABlockedRead) {
  auto l = ssh::LoopbackListener::listen(0);
  auto c = dialTCP(base::Context::background(), "tcp", fmt::format("127.0.0.1:{}", (*l)->port()));
  ASSERT_TRUE(c.ok());
  auto peer = (*l)->accept();
  // Closes from a second thread while the main one is blocked in read. The connection object
  // itself outlives both, as the thread is joined before the test ends.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*c)->close();
  });
  uint8_t b[16];
  auto r = (*c)->read(b);
  closer.join();
  ASSERT_TRUE(r.ok());
  // A local close looks like end of file to the blocked reader, zero bytes and no error, just as
  // when the peer closes.
  EXPECT_EQ(*r, 0u);
}

}  // namespace
}  // namespace transport
