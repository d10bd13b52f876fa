// The loopback listener when the process has no descriptor left to give a new connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/tcp_echo.h"
#include "transport/listener.h"

namespace transport {
namespace {

// Whether the peer closed `fd` within ten seconds.
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

TEST(TcpListener, OutOfDescriptorsTurnsClientsAwayAtOnce) {
  auto listener = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const int turnedAway = testsupport::connectLoopback((*listener)->port());
  ASSERT_GE(turnedAway, 0);

  // The accepting thread is started first: starting a thread may itself need a descriptor
  // (under the sanitizers).
  base::Result<std::unique_ptr<ssh::SocketStream>> accepted = base::Error::New("not yet");
  std::promise<void> go;
  std::thread acceptor([&, ready = go.get_future()]() mutable {
    ready.wait();
    accepted = (*listener)->accept();
  });

  // From here on no new descriptor can be made: the lowest free number is the limit. (No
  // fatal checks until the thread is joined.)
  const int lowestFree = ::dup(0);
  EXPECT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit old{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  go.set_value();
  const bool closed = closedByPeer(turnedAway);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(closed) << "the waiting client was left hanging";

  // With descriptors again, the next client is taken.
  const int served = testsupport::connectLoopback((*listener)->port());
  ASSERT_GE(served, 0);
  acceptor.join();
  EXPECT_TRUE(accepted) << accepted.error().message();
  ::close(served);
  ::close(turnedAway);
}

}  // namespace
}  // namespace transport
