#include "ssh/read_loop.h"

#include <algorithm>

namespace ssh::detail {

void ReadLoop::setFreeLocked() {
  free_.store(!driving_ && !ended_ && !standingWanted_ && !heir_.load(std::memory_order_relaxed) &&
                  appMayLead_,
              std::memory_order_release);
}

void ReadLoop::takeLocked(const void* tag) {
  driving_ = true;
  leaderTag_ = tag;
  woken_ = nullptr;
  heir_.store(nullptr, std::memory_order_relaxed);
  leaderThread_.store(std::this_thread::get_id(), std::memory_order_release);
  setFreeLocked();
}

bool ReadLoop::tryLead(const void* tag) {
  if (!mayLead() && heir_.load(std::memory_order_acquire) != tag) return false;
  std::lock_guard lock(mu_);
  if (driving_ || ended_ || standingWanted_ || !appMayLead_) return false;
  const void* heir = heir_.load(std::memory_order_relaxed);
  if (heir && heir != tag) return false;
  takeLocked(tag);
  return true;
}

void ReadLoop::follow(Waiter& w) {
  std::lock_guard lock(mu_);
  waiting_.push_back(&w);
  followers_.store(waiting_.size(), std::memory_order_release);
}

std::optional<ReadLoop::Waiter> ReadLoop::unfollow(const Waiter& w, bool passOn) {
  std::lock_guard lock(mu_);
  auto it = std::find(waiting_.begin(), waiting_.end(), &w);
  if (it != waiting_.end()) waiting_.erase(it);
  followers_.store(waiting_.size(), std::memory_order_release);
  // A loop handed to somebody stays theirs: they are awake and take it on their next wait.
  if (!passOn || driving_ || ended_ || standingWanted_ || heir_.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  if (waiting_.empty()) {
    // release() woke this follower instead of the standing reader; leaving the loop free
    // with nobody to take it would leave the connection unread for good.
    if (standingAsleep_) standingCv_.notify_one();
    return std::nullopt;
  }
  return *waiting_.front();
}

void ReadLoop::noteWoken(const void* tag) {
  if (followers_.load(std::memory_order_acquire) == 0 || !ledByThisThread()) return;
  std::lock_guard lock(mu_);
  if (woken_) return;  // the first one woken takes it
  for (const Waiter* w : waiting_) {
    if (w->tag == tag) {
      woken_ = tag;
      return;
    }
  }
}

const void* ReadLoop::takeWoken() {
  std::lock_guard lock(mu_);
  return std::exchange(woken_, nullptr);
}

void ReadLoop::letGoLocked(const void* heir) {
  driving_ = false;
  leaderTag_ = nullptr;
  woken_ = nullptr;
  heir_.store(heir, std::memory_order_release);
  leaderThread_.store(std::thread::id(), std::memory_order_release);
  ++releases_;
  releasedAt_ = std::chrono::steady_clock::now();
  setFreeLocked();
}

void ReadLoop::release(bool wakeFollower) {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mu_);
    letGoLocked(nullptr);
    if (wakeFollower && !waiting_.empty() && !ended_) {
      next = *waiting_.front();
    } else if (standingAsleep_ || ended_) {
      standingCv_.notify_one();  // it counts kGrace from now
    }
  }
  if (next) wake(*next);
}

void ReadLoop::handTo(const void* tag) {
  std::lock_guard lock(mu_);
  letGoLocked(tag);
  if (standingAsleep_ || ended_) standingCv_.notify_one();
}

void ReadLoop::handOff() {
  std::lock_guard lock(mu_);
  standingWanted_ = true;
  letGoLocked(nullptr);
  standingCv_.notify_one();
}

bool ReadLoop::ledFor(const void* tag) const {
  std::lock_guard lock(mu_);
  return driving_ && leaderTag_ == tag;
}

bool ReadLoop::standBy() {
  std::unique_lock lock(mu_);
  uint64_t seen = releases_;
  bool watch = true;  // just let go: look again before sleeping for good
  for (;;) {
    if (ended_) return false;
    if (!driving_) {
      const auto due = releasedAt_ + kGrace;
      if (!appMayLead_ || standingWanted_ || std::chrono::steady_clock::now() >= due) {
        standingWanted_ = false;
        takeLocked(nullptr);
        return true;
      }
      standingCv_.wait_until(lock, due);
    } else if (watch || releases_ != seen) {
      // The loop changes hands: an application thread may leave it any moment.
      seen = releases_;
      watch = false;
      standingCv_.wait_for(lock, kGrace);
    } else {
      // One leader has held it for a while (waiting on a quiet connection): sleep until it
      // lets go.
      standingAsleep_ = true;
      standingCv_.wait(lock);
      standingAsleep_ = false;
      watch = true;
    }
  }
}

void ReadLoop::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  setFreeLocked();
  standingCv_.notify_all();
}

void ReadLoop::wake(const Waiter& w) {
  std::lock_guard lock(*w.mu);
  w.cv->notify_all();
}

}  // namespace ssh::detail
