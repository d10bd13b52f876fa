// Who drives a connection's read loop: leader/follower. Internal to the Mux; mux.h describes
// the whole threading model.
//
// At most one thread, the leader, reads and dispatches packets at a time. An application thread
// that waits for something the loop delivers and finds nobody driving it becomes the leader
// until its own wait is satisfied, then lets go without waking anybody: the thread that comes
// back for its next wait first (usually the one that let go) takes the loop again. A leader
// whose packet satisfied a follower while its own wait goes on hands the loop to that follower
// (handTo), which is awake already and takes it on its next wait; the old leader follows. So
// the loop ends up with the thread that wants the data (a session's copy thread, not one that
// waits for a rare request), and reads, decrypts and consumes with no hand-off per packet. The
// Mux's standing reader thread takes the loop whenever it has been left undriven for kGrace,
// and after the packet it is dispatching hands it likewise to the follower that the packet
// satisfied, or else wakes the first follower to take it. So nothing that arrives waits for the
// application longer than kGrace. When the peer starts a key exchange under an application
// leader, the leader hands the loop to the standing reader at once (handOff): an exchange may
// wait on the peer for as long as the peer likes, and only the standing reader may be held
// that long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ssh::detail {

class ReadLoop {
 public:
  // How long the loop may stay undriven before the standing reader takes it back. Short enough
  // for answers the peer waits for; long enough that an application thread coming back for
  // its next read usually finds the loop free, and the standing reader wakes rarely.
  static constexpr std::chrono::milliseconds kGrace{5};

  // A thread waiting (under its own mutex, on its own condition variable) for something the
  // loop delivers. `keep` keeps both alive while another thread wakes it.
  struct Waiter {
    std::shared_ptr<void> keep;
    std::mutex* mu = nullptr;
    std::condition_variable* cv = nullptr;
    const void* tag = nullptr;  // what it waits on (a channel), for ledFor
  };

  // Without `appMayLead` (the connection's reads cannot be interrupted), only the standing
  // reader drives the loop and followers simply wait.
  explicit ReadLoop(bool appMayLead) : appMayLead_(appMayLead), free_(appMayLead) {}
  bool appMayLead() const { return appMayLead_; }

  // Application threads. Takes the loop when nobody drives it (and it was not handed to the
  // followers of another tag).
  bool tryLead(const void* tag);
  // Whether a follower should try to lead: nobody drives, the loop was not handed to anybody in
  // particular and has not ended.
  bool mayLead() const { return free_.load(std::memory_order_acquire); }
  // Registers a follower (woken by release when its turn comes).
  void follow(Waiter& w);
  // Deregisters. With `passOn`, returns the follower to wake instead when the loop is free, or
  // wakes the standing reader when no follower is left (a follower leaving without leading
  // must not swallow its wake-up).
  std::optional<Waiter> unfollow(const Waiter& w, bool passOn);
  // The leader: something it dispatched woke the waiters on `tag`. If one of them follows, the
  // leader may hand the loop to it after the packet (takeWoken). Any lock may be held.
  void noteWoken(const void* tag);
  // The leader, after a packet: the tag of a follower it woke, if any (and forgets it).
  const void* takeWoken();
  // Lets the loop go. With `wakeFollower` (the standing reader letting go), wakes the first
  // follower to take it. Without, wakes nobody: the thread that comes back for its next wait
  // takes it, or the standing reader after kGrace. Call with no lock held.
  void release(bool wakeFollower);
  // Lets the loop go to the followers waiting on `tag`, woken already by what the leader
  // dispatched: only they may take it, until the standing reader does after kGrace. Call with
  // no lock held.
  void handTo(const void* tag);
  // Lets the loop go to the standing reader, at once and before any follower. Call with no
  // lock held.
  void handOff();
  // Whether the leader is waiting on `tag`.
  bool ledFor(const void* tag) const;
  // Whether the calling thread leads the loop.
  bool ledByThisThread() const {
    return leaderThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }

  // The standing reader. Blocks until the loop has been undriven for kGrace (at once without
  // appMayLead, or after a handOff), then leads and returns true; false once the loop has
  // ended.
  bool standBy();
  // Whether an application thread waits to lead (the standing reader then lets go).
  bool followersWaiting() const { return followers_.load(std::memory_order_acquire) != 0; }

  // The connection ended: nobody leads any more; wakes the standing reader.
  void end();

  static void wake(const Waiter& w);

 private:
  void setFreeLocked();
  // Lets the loop go, to `heir`'s followers only when it is set.
  void letGoLocked(const void* heir);
  void takeLocked(const void* tag);

  const bool appMayLead_;
  mutable std::mutex mu_;
  std::condition_variable standingCv_;
  bool driving_ = false;
  bool ended_ = false;
  bool standingWanted_ = false;  // handed off: the standing reader leads next
  const void* leaderTag_ = nullptr;
  const void* woken_ = nullptr;             // see noteWoken; the leader's
  std::atomic<const void*> heir_{nullptr};  // see handTo
  std::atomic<std::thread::id> leaderThread_{};
  // !driving_ && !ended_ && !standingWanted_ && !heir_ && appMayLead_
  std::atomic<bool> free_;
  std::vector<Waiter*> waiting_;  // followers, first come first
  std::atomic<size_t> followers_{0};
  uint64_t releases_ = 0;
  std::chrono::steady_clock::time_point releasedAt_{};
  bool standingAsleep_ = false;
};

}  // namespace ssh::detail
