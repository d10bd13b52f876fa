/*
 * Copies of an event share one State, whose flag goes from false to true once, under its mutex.
 * wait() and waitFor() sleep on the event's own condition variable, while waitAny() leaves one
 * shared Waiter with the events it watches; signal() wakes both kinds.
 */
#include "base/event.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace base {

// A waiter of waitAny: registered with every event it waits for, woken by whichever fires.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void wake() {
    {
      std::lock_guard lock(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

bool Event::signal() const {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state_->mu);
    if (state_->set) return false;
    state_->set = true;
    // Taking the list out lets the waiters be woken after this mutex is released, and leaves the
    // event holding no reference to them.
    waiters.swap(state_->waiters);
  }
  state_->cv.notify_all();
  for (auto& w : waiters) w->wake();
  return true;
}

bool Event::isSet() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

void Event::wait() const {
  std::unique_lock lock(state_->mu);
  // The predicate absorbs spurious wakeups and returns at once when the event is already set.
  state_->cv.wait(lock, [&] { return state_->set; });
}

bool Event::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->set; });
}

std::optional<size_t> Event::waitAny(const std::vector<Event>& events,
                                     std::optional<std::chrono::nanoseconds> timeout) {
  auto firstSet = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].isSet()) return i;
    }
    return std::nullopt;
  };
  if (auto i = firstSet()) return i;

  auto waiter = std::make_shared<Waiter>();
  for (const auto& e : events) {
    // The flag is tested and the waiter added under one lock, because the event may have been
    // signalled since the first scan and would then never look at its list again.
    std::lock_guard lock(e.state_->mu);
    if (e.state_->set) {
      waiter->fired = true;
    } else {
      e.state_->waiters.push_back(waiter);
    }
  }
  {
    std::unique_lock lock(waiter->mu);
    if (timeout) {
      waiter->cv.wait_for(lock, *timeout, [&] { return waiter->fired; });
    } else {
      waiter->cv.wait(lock, [&] { return waiter->fired; });
    }
  }
  for (const auto& e : events) {
    std::lock_guard lock(e.state_->mu);
    auto& ws = e.state_->waiters;
    // After a timeout the waiter is still registered, and without this a long-lived event would
    // collect dead ones. An event listed twice holds it twice; remove drops both.
    ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
  }
  // Scanning again, rather than trusting the wait's outcome, finds the lowest index and still
  // reports an event that fired just as the timeout passed.
  return firstSet();
}

}  // namespace base
