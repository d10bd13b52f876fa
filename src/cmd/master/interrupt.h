// The interrupt key (Ctrl+C) as an event or as a call. interrupt_posix.cpp catches SIGINT;
// interrupt_windows.cpp installs one console control handler for the whole process.
#pragma once

#include <functional>
#include <memory>

#include "base/event.h"

namespace cmd {

// While a route lives, an interrupt (Ctrl+C; on Windows also Ctrl+Break) does not end the
// process: each one calls `onInterrupt` instead, on a thread of the interrupt layer. The
// previous behaviour returns when the route is destroyed. One route at a time.
class InterruptRoute {
 public:
  explicit InterruptRoute(std::function<void()> onInterrupt);
  ~InterruptRoute();
  InterruptRoute(const InterruptRoute&) = delete;
  InterruptRoute& operator=(const InterruptRoute&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// While a subscription lives, Ctrl+C does not end the process: it signals event() instead
// (once; further presses change nothing).
class InterruptSubscription {
 public:
  InterruptSubscription() : route_([event = event_] { event.signal(); }) {}

  base::Event event() const { return event_; }

 private:
  base::Event event_;
  InterruptRoute route_;
};

// Sets up the process's own handling of interrupts when it starts. On Windows, a console
// control event that no route takes (Ctrl+C outside a route, the console window closed,
// logoff, shutdown) ends the process with a non-zero status after the console modes found at
// this call have been set again; the system's default handling leaves changed modes behind and
// under some hosts ends with status 0. Nothing to do on POSIX, where SIGINT ends the process
// by signal.
void installInterruptHandling();

}  // namespace cmd
