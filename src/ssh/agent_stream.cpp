// Agent streams on POSIX: the Unix socket named by SSH_AUTH_SOCK, used non-blocking so that
// every wait ends at the request's deadline.
#include "ssh/agent_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssh/agent.h"
#include "ssh/stream.h"

namespace ssh {

const base::Error ErrAgentStreamTimeout = base::Error::New("timed out");

namespace {

// Waits until `fd` is ready for `events`; the empty error when it is.
base::Error waitReady(int fd, short events, AgentDeadline deadline) {
  for (;;) {
    // Rounding up keeps a last fraction of a millisecond as a wait: 0.4 ms left becomes 1, where
    // rounding down would give 0 and time out early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ErrAgentStreamTimeout;
    pollfd p{fd, events, 0};
    // The cap keeps a far deadline within poll's int. With 90 s left, the first poll ends after 60
    // s with n == 0 and the loop waits out the other 30.
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    // POLLERR and POLLHUP count as ready too; the caller's next socket call reports the actual
    // error.
    if (n > 0) return base::Error();
    if (n < 0 && errno != EINTR) return base::Error::Sys(errno);
  }
}

// Owns the descriptor, so copying is deleted: two owners would close it twice. Both loops try the
// call first and poll only when it would block, so a deadline already past does not stop a
// transfer that can finish at once.
class UnixAgentStream final : public AgentStream {
 public:
  explicit UnixAgentStream(int fd) : fd_(fd) {}
  ~UnixAgentStream() override { ::close(fd_); }
  UnixAgentStream(const UnixAgentStream&) = delete;
  UnixAgentStream& operator=(const UnixAgentStream&) = delete;

  base::Error writeAll(std::span<const uint8_t> data, AgentDeadline deadline) override {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing after the agent has gone would raise SIGPIPE and could end
      // the process instead of returning EPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data = data.subspan(static_cast<size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (base::Error err = waitReady(fd_, POLLOUT, deadline)) return err;
      } else if (errno != EINTR) {
        return base::Error::Sys(errno);
      }
    }
    return base::Error();
  }

  base::Error readExact(std::span<uint8_t> buf, AgentDeadline deadline) override {
    while (!buf.empty()) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) {
        buf = buf.subspan(static_cast<size_t>(n));
      } else if (n == 0) {
        return ErrEOF;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (base::Error err = waitReady(fd_, POLLIN, deadline)) return err;
      } else if (errno != EINTR) {
        return base::Error::Sys(errno);
      }
    }
    return base::Error();
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<AgentStream>> openAgentStream(const std::string& address,
                                                           AgentDeadline deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict limit leaves room for the terminating zero that addr{} supplies: a 108-byte
  // sun_path takes at most 107 characters.
  if (address.empty() || address.size() >= sizeof addr.sun_path) {
    return base::Error::Sys(ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error::Sys(errno);
  // Takes over fd before connecting, so that every error return below closes it.
  auto stream = std::make_unique<UnixAgentStream>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return base::Error::Sys(errno);
    if (base::Error err = waitReady(fd, POLLOUT, deadline)) return err;
    // Writable means only that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return base::Error::Sys(soErr);
  }
  return std::unique_ptr<AgentStream>(std::move(stream));
}

std::vector<std::string> agentAddresses() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr || *sock == '\0') return {};
  return {sock};
}

}  // namespace ssh
