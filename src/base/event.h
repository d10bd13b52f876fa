// One-shot events: start unsignalled, signalled once, then stay signalled. Copies share the
// same event; replacing one means storing a new Event.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace base {

class Event {
 public:
  Event();

  // Signals the event; later calls do nothing. Returns whether this call signalled it.
  bool signal() const;
  bool isSet() const;
  void wait() const;
  // Waits at most `timeout`; returns whether the event is signalled.
  bool waitFor(std::chrono::nanoseconds timeout) const;

  // Waits for the first of `events` and returns its index (the lowest signalled one when
  // several are); with a timeout, returns std::nullopt when it passes first.
  static std::optional<size_t> waitAny(const std::vector<Event>& events,
                                       std::optional<std::chrono::nanoseconds> timeout = {});

  friend bool operator==(const Event& a, const Event& b) { return a.state_ == b.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
