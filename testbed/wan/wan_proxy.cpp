#include "wan_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace wan {
namespace {

using Clock = std::chrono::steady_clock;

// Reads are large so that the proxy never becomes the bottleneck of a fast link.
constexpr size_t kReadSize = 256 * 1024;
// What one direction of one connection may hold on its way: more than a 1 Gbit/s link
// carries in 200 ms. Beyond it the sender is held back.
constexpr size_t kMaxInFlight = 32 * 1024 * 1024;
// Listen backlog outside outages.
constexpr int kBacklog = 128;

int idx(Dir d) { return static_cast<int>(d); }

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes so that the peer sees a reset rather than an orderly end.
void closeWithReset(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

uint16_t peerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Starts a non-blocking connection to 127.0.0.1:port; -1 when it failed at once.
int dialLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setNoDelay(fd);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint64_t queueLimit(const LinkShape& s) {
  if (s.queue != 0) return s.queue;
  return std::max<uint64_t>(64 * 1024, s.rate / 10);
}

// Bytes in one piece of a capped link: about 2 ms of its rate, so that a large read reaches
// the far side as a stream rather than in one late burst.
size_t sliceSize(const LinkShape& s) {
  return static_cast<size_t>(std::clamp<uint64_t>(s.rate / 500, 1500, kReadSize));
}

Clock::duration transmitTime(size_t bytes, uint64_t rate) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
}

// Bytes on their way, due for delivery at a time.
struct Chunk {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
  size_t sent = 0;
};

// One direction of one connection.
struct Flow {
  std::deque<Chunk> queue;
  size_t inFlight = 0;  // bytes in `queue` not yet delivered
  // When the capped link has passed on the last byte taken in; in the past when idle.
  Clock::time_point linkFree{};
  bool readEnd = false;    // the source has ended its stream
  bool writeShut = false;  // that end has been passed on to the sink
};

// fd[0] is the client's socket, fd[1] the one to the target. Flow Up carries fd[0] → fd[1].
struct Conn {
  int fd[2] = {-1, -1};
  // The target is dialled once the client's handshake would have crossed the link.
  Clock::time_point dialAt;
  bool connecting = true;        // the connection to the target is not yet established
  bool hup[2] = {false, false};  // the socket reported a hang-up or error: poll no more
  bool error[2] = {false, false};
  Flow flow[2];
  bool done = false;
};

int sourceOf(Dir d) { return d == Dir::Up ? 0 : 1; }
int sinkOf(Dir d) { return d == Dir::Up ? 1 : 0; }

}  // namespace

struct WanProxy::Engine {
  // Settings and requests, guarded by mu.
  mutable std::mutex mu;
  std::condition_variable acted;
  LinkShape shape[2];
  bool outage = false;
  uint16_t target = 0;
  uint64_t requested = 0, handled = 0;
  uint64_t resetsRequested = 0;
  size_t lastResetCount = 0;
  bool stop = false;

  // Owned by the thread.
  int listenFd = -1;
  int wakeFd = -1;
  int plugFd = -1;  // our own connection that fills the accept queue during an outage
  bool listenPlugged = false;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kReadSize);

  // Read by any thread.
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> acceptedCount{0};
  std::atomic<uint64_t> deliveredBytes[2] = {0, 0};

  // The settings as the thread last took them.
  LinkShape cur[2];
  bool curOutage = false;
  uint16_t curTarget = 0;

  void run();
  void takeSettings();
  void setPlugged(bool plugged);
  void acceptAll();
  void resetConn(Conn& c);
  void finishIfDone(Conn& c);
  void readSome(Conn& c, Dir d, Clock::time_point now);
  void deliver(Conn& c, Dir d, Clock::time_point now, bool& wantWrite);
  // When reading may go on for a capped direction held back by its queue.
  Clock::time_point readableAt(const Flow& f, Dir d, Clock::time_point now) const;
  bool mayRead(const Conn& c, Dir d, Clock::time_point now) const;
};

void WanProxy::Engine::takeSettings() {
  std::lock_guard lock(mu);
  for (int i = 0; i < 2; ++i) cur[i] = shape[i];
  if (outage != curOutage) {
    curOutage = outage;
    setPlugged(curOutage);
  }
  curTarget = target;
  if (resetsRequested > 0) {
    size_t n = 0;
    for (auto& c : conns) {
      if (!c->done) {
        resetConn(*c);
        ++n;
      }
    }
    resetsRequested = 0;
    lastResetCount = n;
  }
  if (handled != requested) {
    handled = requested;
    acted.notify_all();
  }
}

// During an outage the listening socket takes no more connections than its accept queue
// already holds: with a backlog of 0 and one connection of our own queued, the kernel drops
// every new SYN, so clients get no answer and retry later, as across a dead link.
void WanProxy::Engine::setPlugged(bool plugged) {
  if (plugged == listenPlugged) return;
  listenPlugged = plugged;
  if (plugged) {
    listen(listenFd, 0);
    // A plug from an earlier outage that was never accepted still fills the queue (or will,
    // at its next SYN).
    if (plugFd < 0) plugFd = dialLoopback(localPort(listenFd));
  } else {
    listen(listenFd, kBacklog);
  }
}

void WanProxy::Engine::acceptAll() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (plugFd >= 0 && peerPort(fd) == localPort(plugFd)) {
      ::close(fd);
      ::close(plugFd);
      plugFd = -1;
      continue;
    }
    setNoDelay(fd);
    acceptedCount.fetch_add(1);
    auto c = std::make_unique<Conn>();
    c->fd[0] = fd;
    // SYN, SYN-ACK and ACK cross the link before the target accepts, as in a real handshake
    // (the client's own connect completed at once, on loopback).
    c->dialAt = Clock::now() + 2 * cur[idx(Dir::Up)].delay + cur[idx(Dir::Down)].delay;
    conns.push_back(std::move(c));
    open.fetch_add(1);
  }
}

void WanProxy::Engine::resetConn(Conn& c) {
  if (c.done) return;
  closeWithReset(c.fd[0]);
  closeWithReset(c.fd[1]);
  c.fd[0] = c.fd[1] = -1;
  c.done = true;
  c.flow[0].queue.clear();
  c.flow[1].queue.clear();
  open.fetch_sub(1);
}

void WanProxy::Engine::finishIfDone(Conn& c) {
  if (c.done || !c.flow[0].writeShut || !c.flow[1].writeShut) return;
  ::close(c.fd[0]);
  ::close(c.fd[1]);
  c.fd[0] = c.fd[1] = -1;
  c.done = true;
  open.fetch_sub(1);
}

Clock::time_point WanProxy::Engine::readableAt(const Flow& f, Dir d, Clock::time_point now) const {
  const LinkShape& s = cur[idx(d)];
  if (s.rate == 0 || f.linkFree <= now) return now;
  // The queue in front of the link drains at the link's rate.
  return f.linkFree - transmitTime(queueLimit(s), s.rate);
}

bool WanProxy::Engine::mayRead(const Conn& c, Dir d, Clock::time_point now) const {
  const Flow& f = c.flow[idx(d)];
  // The client's first bytes are taken in while the target is still being reached.
  const bool open = !c.connecting || (d == Dir::Up && c.fd[0] >= 0);
  return !c.done && !curOutage && open && !f.readEnd && f.inFlight < kMaxInFlight &&
         readableAt(f, d, now) <= now;
}

void WanProxy::Engine::readSome(Conn& c, Dir d, Clock::time_point now) {
  Flow& f = c.flow[idx(d)];
  const LinkShape& s = cur[idx(d)];
  const int from = c.fd[sourceOf(d)];
  // A few reads per wake-up, so one busy connection cannot starve the others.
  for (int round = 0; round < 4 && mayRead(c, d, now); ++round) {
    size_t want = std::min(kReadSize, kMaxInFlight - f.inFlight);
    if (s.rate != 0) {
      // Take in no more than the queue in front of the link has room for.
      uint64_t backlog =
          f.linkFree > now
              ? static_cast<uint64_t>(std::chrono::duration<double>(f.linkFree - now).count() *
                                      static_cast<double>(s.rate))
              : 0;
      uint64_t room = queueLimit(s) > backlog ? queueLimit(s) - backlog : 0;
      want = std::min<size_t>(want, std::max<uint64_t>(room, sliceSize(s)));
    }
    ssize_t n = ::read(from, scratch.data(), want);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      resetConn(c);
      return;
    }
    if (n == 0) {
      f.readEnd = true;
      return;
    }
    const auto* p = scratch.data();
    size_t left = static_cast<size_t>(n);
    if (s.rate == 0) {
      f.queue.push_back(Chunk{now + s.delay, std::vector<uint8_t>(p, p + left)});
    } else {
      Clock::time_point t = std::max(now, f.linkFree);
      const size_t slice = sliceSize(s);
      while (left > 0) {
        size_t k = std::min(left, slice);
        t += transmitTime(k, s.rate);
        f.queue.push_back(Chunk{t + s.delay, std::vector<uint8_t>(p, p + k)});
        p += k;
        left -= k;
      }
      f.linkFree = t;
    }
    f.inFlight += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) return;  // drained for now
  }
}

void WanProxy::Engine::deliver(Conn& c, Dir d, Clock::time_point now, bool& wantWrite) {
  Flow& f = c.flow[idx(d)];
  const int to = c.fd[sinkOf(d)];
  while (!c.done && !f.queue.empty() && f.queue.front().due <= now) {
    Chunk& ch = f.queue.front();
    ssize_t n = ::send(to, ch.bytes.data() + ch.sent, ch.bytes.size() - ch.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        wantWrite = true;
        return;
      }
      resetConn(c);
      return;
    }
    ch.sent += static_cast<size_t>(n);
    f.inFlight -= static_cast<size_t>(n);
    deliveredBytes[idx(d)].fetch_add(static_cast<uint64_t>(n));
    if (ch.sent < ch.bytes.size()) {
      wantWrite = true;
      return;
    }
    f.queue.pop_front();
  }
  if (!c.done && f.queue.empty() && f.readEnd && !f.writeShut) {
    ::shutdown(to, SHUT_WR);
    f.writeShut = true;
    finishIfDone(c);
  }
}

void WanProxy::Engine::run() {
  std::vector<pollfd> fds;
  // Which connection and socket each pollfd belongs to (-1: wake-up or listener).
  std::vector<std::pair<int, int>> owner;
  for (;;) {
    takeSettings();
    {
      std::lock_guard lock(mu);
      if (stop) break;
    }
    auto now = Clock::now();
    Clock::time_point wakeAt = Clock::time_point::max();
    fds.clear();
    owner.clear();
    fds.push_back({wakeFd, POLLIN, 0});
    owner.push_back({-1, -1});
    if (!curOutage && curTarget != 0) {
      fds.push_back({listenFd, POLLIN, 0});
      owner.push_back({-1, -1});
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = *conns[i];
      if (c.done) continue;
      if (!curOutage && (c.error[0] || c.error[1])) {
        resetConn(c);
        continue;
      }
      short ev[2] = {0, 0};
      if (c.fd[1] < 0) {
        if (!curOutage && c.dialAt <= now) {
          c.fd[1] = dialLoopback(curTarget);
          if (c.fd[1] < 0) {
            resetConn(c);
            continue;
          }
        } else if (!curOutage) {
          wakeAt = std::min(wakeAt, c.dialAt);
        }
      }
      if (c.connecting && c.fd[1] >= 0) ev[1] |= POLLOUT;
      for (Dir d : {Dir::Up, Dir::Down}) {
        Flow& f = c.flow[idx(d)];
        if (!curOutage && !c.connecting) {
          bool wantWrite = false;
          deliver(c, d, now, wantWrite);
          if (c.done) break;
          if (wantWrite) ev[sinkOf(d)] |= POLLOUT;
          if (!wantWrite && !f.queue.empty()) wakeAt = std::min(wakeAt, f.queue.front().due);
        }
        if (mayRead(c, d, now)) {
          if (c.hup[sourceOf(d)]) {
            readSome(c, d, now);  // a hung-up socket is read without waiting on it
            if (c.done) break;
            wakeAt = now;
          } else {
            ev[sourceOf(d)] |= POLLIN;
          }
        } else if (!curOutage && !c.connecting && !f.readEnd && f.inFlight < kMaxInFlight) {
          // Held back by a capped link's queue.
          wakeAt = std::min(wakeAt, readableAt(f, d, now));
        }
      }
      if (c.done) continue;
      for (int side = 0; side < 2; ++side) {
        if (c.fd[side] < 0) continue;
        // A socket that hung up would wake poll at once for ever; it is only written to.
        if (c.hup[side] && !(ev[side] & POLLOUT)) continue;
        fds.push_back({c.fd[side], ev[side], 0});
        owner.push_back({static_cast<int>(i), side});
      }
    }

    timespec ts{}, *timeout = nullptr;
    if (wakeAt != Clock::time_point::max()) {
      auto wait = std::max(Clock::duration::zero(), wakeAt - Clock::now());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    int ready = ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t k = ::read(wakeFd, &v, sizeof v);
    }
    now = Clock::now();
    for (size_t k = 1; k < fds.size(); ++k) {
      const short rev = fds[k].revents;
      if (rev == 0) continue;
      auto [ci, side] = owner[k];
      if (ci < 0) {
        acceptAll();
        continue;
      }
      Conn& c = *conns[static_cast<size_t>(ci)];
      if (c.done) continue;
      if (side == 1 && c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd[1], SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          resetConn(c);
          continue;
        }
        if (rev & POLLOUT) c.connecting = false;
        continue;
      }
      if (rev & POLLERR) {
        c.hup[side] = c.error[side] = true;
        if (!curOutage) resetConn(c);
        continue;
      }
      if (rev & POLLHUP) c.hup[side] = true;
      if (rev & (POLLIN | POLLHUP)) {
        Dir d = side == 0 ? Dir::Up : Dir::Down;
        readSome(c, d, now);
      }
    }
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->done; });
  }
  for (auto& c : conns) resetConn(*c);
  conns.clear();
}

WanProxy::WanProxy(int listenFd, uint16_t port, int wakeFd)
    : port_(port), wakeFd_(wakeFd), engine_(std::make_unique<Engine>()) {
  engine_->listenFd = listenFd;
  engine_->wakeFd = wakeFd;
}

base::Result<std::unique_ptr<WanProxy>> WanProxy::start(uint16_t listenPort, uint16_t targetPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Sys(errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(listenPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, kBacklog) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::Wrap(fmt::format("listen 127.0.0.1:{}", listenPort), base::Error::Sys(e));
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return base::Error::Sys(e);
  }
  std::unique_ptr<WanProxy> p(new WanProxy(fd, localPort(fd), wake));
  p->engine_->target = targetPort;
  p->thread_ = std::thread([e = p->engine_.get()] { e->run(); });
  return p;
}

WanProxy::~WanProxy() {
  {
    std::lock_guard lock(engine_->mu);
    engine_->stop = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t k = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  if (engine_->plugFd >= 0) ::close(engine_->plugFd);
  ::close(engine_->listenFd);
  ::close(wakeFd_);
}

template <class F>
auto WanProxy::apply(F change) {
  std::unique_lock lock(engine_->mu);
  change(*engine_);
  const uint64_t ticket = ++engine_->requested;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t k = ::write(wakeFd_, &one, sizeof one);
  engine_->acted.wait(lock, [&] { return engine_->handled >= ticket || engine_->stop; });
  return engine_->lastResetCount;
}

void WanProxy::setTarget(uint16_t port) {
  apply([port](Engine& e) { e.target = port; });
}

void WanProxy::setDelay(std::chrono::microseconds oneWay) {
  apply([oneWay](Engine& e) { e.shape[0].delay = e.shape[1].delay = oneWay; });
}

void WanProxy::setDelay(Dir dir, std::chrono::microseconds oneWay) {
  apply([=](Engine& e) { e.shape[idx(dir)].delay = oneWay; });
}

void WanProxy::setRate(uint64_t bytesPerSecond) {
  apply([=](Engine& e) { e.shape[0].rate = e.shape[1].rate = bytesPerSecond; });
}

void WanProxy::setRate(Dir dir, uint64_t bytesPerSecond) {
  apply([=](Engine& e) { e.shape[idx(dir)].rate = bytesPerSecond; });
}

void WanProxy::setQueue(Dir dir, uint64_t bytes) {
  apply([=](Engine& e) { e.shape[idx(dir)].queue = bytes; });
}

LinkShape WanProxy::shape(Dir dir) const {
  std::lock_guard lock(engine_->mu);
  return engine_->shape[idx(dir)];
}

void WanProxy::outage(bool on) {
  apply([on](Engine& e) { e.outage = on; });
}

bool WanProxy::inOutage() const {
  std::lock_guard lock(engine_->mu);
  return engine_->outage;
}

size_t WanProxy::resetAll() {
  return apply([](Engine& e) { ++e.resetsRequested; });
}

size_t WanProxy::connections() const { return engine_->open.load(); }
uint64_t WanProxy::accepted() const { return engine_->acceptedCount.load(); }
uint64_t WanProxy::delivered(Dir dir) const { return engine_->deliveredBytes[idx(dir)].load(); }

namespace {

// "50ms" as 50 and "ms"; nullopt without a leading number.
std::optional<std::pair<uint64_t, std::string_view>> numberAndUnit(const std::string& text) {
  uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p == text.data()) return std::nullopt;
  return std::pair{n, std::string_view(p, static_cast<size_t>(end - p))};
}

}  // namespace

base::Result<std::chrono::microseconds> parseDuration(const std::string& text) {
  auto nu = numberAndUnit(text);
  if (!nu) return base::Error::New(fmt::format("bad duration \"{}\"", text));
  auto [n, unit] = *nu;
  if (unit == "us") return std::chrono::microseconds(n);
  if (unit == "ms") return std::chrono::microseconds(n * 1000);
  if (unit == "s") return std::chrono::microseconds(n * 1000000);
  if (unit.empty() && n == 0) return std::chrono::microseconds(0);
  return base::Error::New(fmt::format("bad duration \"{}\" (units: us, ms, s)", text));
}

base::Result<uint64_t> parseRate(const std::string& text) {
  auto nu = numberAndUnit(text);
  if (!nu) return base::Error::New(fmt::format("bad rate \"{}\"", text));
  auto [n, unit] = *nu;
  if (unit.empty()) return n;
  if (unit == "kbit") return n * 1000 / 8;
  if (unit == "mbit") return n * 1000000 / 8;
  if (unit == "gbit") return n * 1000000000 / 8;
  if (unit == "kb") return n * 1000;
  if (unit == "mb") return n * 1000000;
  return base::Error::New(
      fmt::format("bad rate \"{}\" (bytes/s, or units kbit, mbit, gbit, kb, mb)", text));
}

}  // namespace wan
