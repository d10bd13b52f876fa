/*
 * Runs bodies on threads of their own and joins every one. A thread marks its member done under
 * the lock; start and running later move such members out and join them after releasing it.
 */
#include "master/thread_group.h"

#include <vector>

namespace master {

std::list<ThreadGroup::Member> ThreadGroup::takeFinishedLocked() {
  std::list<Member> finished;
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), members_, it);
    it = next;
  }
  return finished;
}

bool ThreadGroup::start(std::function<void()> body, std::function<void()> stopper) {
  std::list<Member> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    finished = takeFinishedLocked();
    members_.push_back({std::thread(), std::move(stopper)});
    auto self = std::prev(members_.end());
    // The member's node stays put until the thread is joined, so the thread may mark it.
    self->thread = std::thread([this, self, body = std::move(body)] {
      body();
      std::lock_guard done(mu_);
      self->done = true;
    });
  }
  for (auto& m : finished) m.thread.join();
  return true;
}

size_t ThreadGroup::running() {
  std::list<Member> finished;
  size_t n;
  {
    std::lock_guard lock(mu_);
    finished = takeFinishedLocked();
    n = members_.size();
  }
  for (auto& m : finished) m.thread.join();
  return n;
}

void ThreadGroup::stop() {
  std::vector<std::function<void()>> stoppers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& m : members_) {
      if (!m.done && m.stopper) stoppers.push_back(m.stopper);
    }
  }
  for (auto& s : stoppers) s();
  std::list<Member> all;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the nodes valid for threads still about to mark themselves. Joining must
    // happen unlocked, since they need the lock for that.
    all.swap(members_);
  }
  for (auto& m : all) m.thread.join();
}

}  // namespace master
