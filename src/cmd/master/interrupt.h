// The interrupt key (Ctrl+C) as an event. interrupt_posix.cpp catches SIGINT;
// interrupt_windows.cpp installs a console control handler.
#pragma once

#include <memory>

#include "base/event.h"

namespace cmd {

// While a subscription lives, Ctrl+C does not end the process: it signals event() instead
// (once; further presses change nothing). The previous behaviour returns when the
// subscription is destroyed. One subscription at a time.
class InterruptSubscription {
 public:
  InterruptSubscription();
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

  base::Event event() const { return event_; }

  struct State;

 private:
  base::Event event_;
  std::unique_ptr<State> state_;
};

}  // namespace cmd
