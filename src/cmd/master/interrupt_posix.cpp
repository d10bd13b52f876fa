#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "cmd/master/interrupt.h"

namespace cmd {

namespace {

// The handler may only do async-signal-safe work: it writes one byte into a pipe, and a
// thread turns that byte into the route's call.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

void installInterruptHandling() {}

struct InterruptRoute::State {
  struct sigaction previous {};
  int stop[2] = {-1, -1};
  std::thread watcher;
};

InterruptRoute::InterruptRoute(std::function<void()> onInterrupt)
    : state_(std::make_unique<State>()) {
  static std::once_flag once;
  std::call_once(once, [] { ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK); });
  drain(signalPipe[0]);  // a press from an earlier route does not count
  if (::pipe2(state_->stop, O_CLOEXEC) != 0) state_->stop[0] = state_->stop[1] = -1;

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &state_->previous);

  state_->watcher = std::thread([onInterrupt = std::move(onInterrupt), stopFd = state_->stop[0]] {
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        drain(signalPipe[0]);
        onInterrupt();
      }
    }
  });
}

InterruptRoute::~InterruptRoute() {
  sigaction(SIGINT, &state_->previous, nullptr);
  if (state_->stop[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->stop[1], &byte, 1);
    state_->watcher.join();
    ::close(state_->stop[0]);
    ::close(state_->stop[1]);
  } else {
    state_->watcher.detach();  // no way to wake it; it only ever calls a route nobody uses
  }
}

}  // namespace cmd
