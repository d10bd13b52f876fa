/*
 * Dials TCP connections that a context can cut short and wraps the sockets with movable deadlines.
 * dialTCP() checks its input, then runs a DialJob on a detached thread and waits for the job or
 * the context, whichever ends first. The job resolves the host, filters by family and tries the
 * addresses in turn. A TcpConn tries each receive or send first and waits in waitReady() when the
 * socket would block. Each direction has its own deadline and waker, so changing one side does not
 * disturb a wait on the other.
 */
#include "transport/tcp.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/hostport.h"
#include "base/net.h"
#include "base/net_sys.h"

namespace transport {

namespace net = base::net;

namespace {

struct SockAddr {
  sockaddr_storage ss{};
  // The length getaddrinfo() reported for this family, passed on to connect().
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
};

// The IP literal `ip` (IPv6 with an optional zone) with `port`, or nothing if it is no literal.
std::optional<SockAddr> numericAddr(const std::string& ip, uint16_t port) {
  addrinfo hints{};
  // AI_NUMERICHOST rules out a name lookup, so a host name fails here without network traffic.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(ip.c_str(), service.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  SockAddr out;
  std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

std::string addrText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return "";
}

base::Result<std::vector<std::string>> systemResolve(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Fixing the socket type avoids one entry per type for the same address.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why =
        rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : net::lookupErrorText(rc);
    return base::Error::New(fmt::format("lookup {}: {}", host, why));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, ip, sizeof ip);
    } else {
      continue;
    }
    out.emplace_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

// One dial, run on its own thread so that the caller can give up at the context's end even
// while the system resolver (which cannot be interrupted) is still busy. The caller signals
// `abort` when it gives up; a connect in progress then stops at once.
struct DialJob {
  std::string network;
  std::string address;
  std::string host;
  uint16_t port = 0;
  int family = AF_UNSPEC;
  Dialer dialer;
  net::Waker abort;
  base::Event finished;
  // Holds an error until run() replaces it. The caller may read it only after `finished` is
  // signalled, as the dial thread writes it without a lock.
  base::Result<std::unique_ptr<TcpConn>> result = base::Error::New("dial not finished");

  base::Error opError(std::string_view what) const {
    return base::Error::New(fmt::format("dial {}: {}", network, what));
  }

  void run() { result = dial(); }

  base::Result<std::unique_ptr<TcpConn>> dial() {
    std::vector<SockAddr> targets;
    if (auto lit = numericAddr(host, port)) {
      targets.push_back(*lit);
    } else {
      // A custom resolver receives just the host, not the family; the filter below enforces tcp4
      // or tcp6 on its answers.
      auto ips = dialer.resolve ? dialer.resolve(host) : systemResolve(host, family);
      if (!ips) {
        return base::Error::Wrap(fmt::format("dial {}: {}", network, ips.error().message()),
                                 ips.error());
      }
      for (const auto& ip : *ips) {
        // Answers that are not IP literals are dropped, not resolved again.
        if (auto a = numericAddr(ip, port)) targets.push_back(*a);
      }
    }
    // With "tcp4" a literal such as ::1 is removed here, and the dial ends with "no suitable
    // address found".
    std::erase_if(targets, [&](const SockAddr& a) {
      return (a.family() != AF_INET && a.family() != AF_INET6) ||
             (family != AF_UNSPEC && a.family() != family);
    });
    if (targets.empty()) {
      return base::Error::New(
          fmt::format("dial {} {}: no suitable address found", network, address));
    }
    // Keeps the error of the first address tried; later failures do not replace it.
    base::Error first;
    for (const auto& t : targets) {
      // Nothing drains `abort`, so once it is signalled, later addresses that have to wait for
      // their connect are cancelled as well.
      auto c = connectOne(t);
      if (c) return c;
      if (!first) first = c.error();
    }
    return first;
  }

  base::Result<std::unique_ptr<TcpConn>> connectOne(const SockAddr& to) {
    auto fail = [&](int code) {
      base::Error sys = net::errorOf(code);
      return base::Error::Wrap(
          fmt::format("dial {} {}: connect: {}", network, addrText(to.ss), sys.message()), sys);
    };
    net::Socket fd = net::tcpSocket(to.family(), true);
    if (fd == net::kNoSocket) return fail(net::lastError());
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.ss), to.len) != 0) {
      err = net::lastError();
      // A connect interrupted by a signal carries on in the background, so it is waited for like a
      // pending one, not started again.
      while (net::connectPending(err) || err == EINTR) {
        net::PollItem p[2] = {{fd, net::kWritable, 0}, {abort.pollable(), net::kReadable, 0}};
        // The pending error is also looked at every quarter second, in case a platform's
        // readiness wait misses a failed connect.
        int n = net::pollSockets(p, 2, 250);
        if (n < 0) {
          err = net::lastError();
          if (err == EINTR) continue;
        } else if (p[1].revents) {
          // The caller has given up; the code becomes an ordinary connect error, and the socket is
          // closed below.
          err = ECANCELED;
        } else {
          err = net::socketError(fd);
          if (n == 0 && err == 0) continue;
        }
        break;
      }
    }
    if (err != 0) {
      net::closeSocket(fd);
      return fail(err);
    }
    net::setNoDelay(fd);
    return std::make_unique<TcpConn>(fd);
  }
};

}  // namespace

// Non-blocking mode is essential: reads and writes rely on EAGAIN to reach waitReady(), where
// deadlines and interruption take effect. The addresses are stored now, so they can still be read
// after close().
TcpConn::TcpConn(net::Socket fd) : fd_(fd) {
  net::setNonBlocking(fd_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = {"tcp", addrText(ss)};
  // getsockname() overwrote the length, so it is set back to the full buffer size.
  len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    remote_ = {"tcp", addrText(ss)};
}

TcpConn::~TcpConn() {
  if (fd_ != net::kNoSocket) net::closeSocket(fd_);
}

// Clearing fd_ keeps the destructor from closing a socket that now belongs to the new owner.
net::Socket TcpConn::release() {
  net::Socket fd = fd_;
  fd_ = net::kNoSocket;
  return fd;
}

// Each pass checks for an interrupt, then takes the current deadline, then polls the socket
// together with the direction's waker. A wake or a timeout leads back to the top, where the new
// state decides the outcome.
base::Error TcpConn::waitReady(short events, Direction& dir, bool interrupt) {
  for (;;) {
    // The exchange consumes the request, so one interruptRead() ends one wait. A plain read leaves
    // the flag set for a later interruptible one.
    if (interrupt && interrupt_.exchange(false)) return ssh::ErrInterrupted;
    Deadline d;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock, which is released before polling so that a new deadline can be set
      // during the wait.
      d = dir.deadline;
    }
    int timeout = -1;
    if (d) {
      auto left = *d - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return ErrTimeout;
      // Rounded up, so that a wake-up never comes before the deadline.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    net::PollItem p[2] = {{fd_, events, 0}, {dir.wake.pollable(), net::kReadable, 0}};
    int n = net::pollSockets(p, 2, timeout);
    if (n < 0) {
      int err = net::lastError();
      // EINTR falls through to the next pass, which works out the remaining time afresh.
      if (err != EINTR) return net::errorOf(err);
    }
    if (n > 0 && p[1].revents) {
      // Draining comes before the deadline is read again: a change made after the drain makes the
      // waker readable once more and is not lost.
      dir.wake.drain();
      continue;  // the deadline changed: recompute
    }
    // Error and hang-up events count as ready too; the following receive or send then reports the
    // actual cause.
    if (n > 0 && p[0].revents) return base::Error();
  }
}

base::Result<size_t> TcpConn::read(std::span<uint8_t> buf) { return readSome(buf, false); }

base::Result<size_t> TcpConn::readInterruptible(std::span<uint8_t> buf) {
  return readSome(buf, true);
}

void TcpConn::interruptRead() {
  // The flag must be set before the wake. In the other order a waiting read could drain the wake,
  // find no flag and go back to sleep.
  interrupt_.store(true);
  read_.wake.wake();
}

// The receive is tried first, so data already there is returned without a look at deadline or
// interruption. Zero means the peer ended the stream, this side called close(), or the buffer was
// empty.
base::Result<size_t> TcpConn::readSome(std::span<uint8_t> buf, bool interruptible) {
  if (buf.empty()) return size_t(0);
  for (;;) {
    auto n = net::recvSome(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    int err = net::lastError();
    // A read that fails after a local close() reports end of stream instead of an error.
    if (closed_) return size_t(0);
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return net::errorOf(err);
    if (base::Error e = waitReady(net::kReadable, read_, interruptible)) return e;
  }
}

// Returns success once all bytes are handed to the system. After an error some may already have
// been sent, and the count is not reported. No lock is held, so overlapping writes from two
// threads can mix their bytes.
base::Error TcpConn::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = net::sendSome(fd_, data.data(), data.size());
    if (n >= 0) {
      // If 600 of 1000 bytes were taken, the next pass sends the remaining 400.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    int err = net::lastError();
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return net::errorOf(err);
    if (base::Error e = waitReady(net::kWritable, write_)) return e;
  }
  return base::Error();
}

// Ends the sending side alone; the peer sees end of stream while reads here go on.
base::Error TcpConn::closeWrite() {
  if (net::shutdownWrite(fd_) != 0) return net::errorOf(net::lastError());
  return base::Error();
}

void TcpConn::close() {
  // The flag is set before the shutdown, so a read woken by it finds closed_ already true.
  if (closed_.exchange(true)) return;
  net::shutdownBoth(fd_);
}

base::Error TcpConn::setDirDeadline(Direction& dir, Deadline d) {
  {
    std::lock_guard lock(mu_);
    dir.deadline = d;
  }
  // Wakes after the new value is stored, so a blocked call picks it up; a deadline already in the
  // past ends that call with ErrTimeout.
  dir.wake.wake();
  return base::Error();
}

base::Error TcpConn::setReadDeadline(Deadline d) { return setDirDeadline(read_, d); }

base::Error TcpConn::setWriteDeadline(Deadline d) { return setDirDeadline(write_, d); }

base::Result<std::unique_ptr<TcpConn>> dialTCP(const base::Context& ctx, std::string_view network,
                                               std::string_view address, const Dialer& dialer) {
  auto job = std::make_shared<DialJob>();
  job->network = std::string(network);
  job->address = std::string(address);
  job->dialer = dialer;
  if (network == "tcp4") {
    job->family = AF_INET;
  } else if (network == "tcp6") {
    job->family = AF_INET6;
  } else if (network != "tcp") {
    return base::Error::New(
        fmt::format("dial {} {}: unknown network {}", network, address, network));
  }
  auto hp = base::splitHostPort(address);
  if (!hp) return base::Error::Wrap(job->opError(hp.error().message()).message(), hp.error());
  job->host = hp->host;
  if (job->host.empty()) job->host = job->family == AF_INET6 ? "::1" : "127.0.0.1";
  unsigned port = 0;
  const std::string& ps = hp->port;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The end check refuses trailing characters as in "80x"; "70000" parses but exceeds the range.
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port > 65535) {
    return job->opError(fmt::format("address {}: invalid port", address));
  }
  job->port = static_cast<uint16_t>(port);
  auto ctxError = [&](const base::Error& err) {
    return base::Error::Wrap(fmt::format("dial {} {}: {}", network, address, err.message()), err);
  };
  // A context that has already ended fails here, before a thread is started.
  if (base::Error err = ctx.err()) return ctxError(err);
  if (base::Error err = net::startup()) return err;
  if (!job->abort.ok()) return net::errorOf(net::lastError());

  // The thread may outlive this call when the context ends first: it owns its share of the
  // job and finishes on its own (a pending connect is aborted; a system lookup runs out).
  std::thread([job] {
    // The result must be complete before the signal, as the caller moves it out right after
    // waking.
    job->run();
    job->finished.signal();
  }).detach();
  auto first = base::Event::waitAny({job->finished, ctx.done()});
  if (first == 0u) return std::move(job->result);
  // The result is left alone, since the thread may still be writing it. A connection made too late
  // is closed when the job's last owner lets go.
  job->abort.wake();
  return ctxError(ctx.err());
}

base::Result<std::unique_ptr<TcpConn>> dialPreferIPv4(const base::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view address,
                                                      const Dialer& dialer) {
  // If the context ended during the IPv4 attempt, the second dialTCP() returns at its first
  // context check.
  if (network == "tcp") {
    auto c = dialTCP(ctx, "tcp4", address, dialer);
    if (c) return c;
  }
  return dialTCP(ctx, network, address, dialer);
}

}  // namespace transport
