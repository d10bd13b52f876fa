#include "base/timers.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

class TimerThread {
 public:
  // Detached and never stopped: the process may exit with callbacks still due.
  TimerThread() {
    std::thread([this] { loop(); }).detach();
  }

  void add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    const bool earliest = due_.empty() || when < due_.begin()->first.first;
    due_.emplace(Key{when, nextSeq_++}, std::move(fn));
    if (earliest) cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point next = due_.begin()->first.first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      std::function<void()> fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      fn();
      fn = nullptr;  // whatever it holds is released outside the lock too
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // The sequence number keeps callbacks due at the same time in the order they were added.
  using Key = std::pair<Clock::time_point, uint64_t>;
  std::map<Key, std::function<void()>> due_;
  uint64_t nextSeq_ = 0;
};

TimerThread& timerThread() {
  // Never destroyed: the detached thread uses it until the process ends.
  static TimerThread* t = new TimerThread;
  return *t;
}

}  // namespace

void runAt(Clock::time_point when, std::function<void()> fn) {
  timerThread().add(when, std::move(fn));
}

}  // namespace base
