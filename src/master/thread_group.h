// The threads a loopback server starts for its connections and sessions, owned so that the
// server's end is also theirs: finished threads are joined as new ones start, and stop() makes
// every running one end (through the stopper it came with) and joins it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace master {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { stop(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread, unless stop() has begun (then false and nothing runs).
  // `stopper`, called from another thread, must make `body` return soon (typically by closing
  // the stream it works on); it may be called after `body` has returned.
  bool start(std::function<void()> body, std::function<void()> stopper);
  // Threads whose body has not returned yet.
  size_t running();
  // Refuses new threads, calls the stopper of every running one and joins them all. Never
  // call it from one of the group's own threads.
  void stop();

 private:
  struct Member {
    std::thread thread;
    std::function<void()> stopper;
    bool done = false;
  };
  // Moves the threads of finished members out, to be joined without the lock.
  std::list<Member> takeFinishedLocked();

  std::mutex mu_;
  std::list<Member> members_;
  bool stopping_ = false;
};

}  // namespace master
