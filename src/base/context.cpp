/*
 * Cancellation spreads down a tree of shared states, where a parent holds only weak references and
 * so never keeps a child alive. By hand, by timer or from the parent, a context ends through
 * finish(), which records the reason, signals the event and then recurses into the children.
 */
#include "base/context.h"

#include <mutex>
#include <vector>

#include "base/timers.h"

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  Event done;
  Error err;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;

  void finish(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // The first reason wins: a timer that fires after a cancel stops here.
      if (err) return;
      err = why;
      kids.swap(children);
    }
    // err is stored before the signal, so a thread woken through done() finds the reason in err().
    done.signal();
    for (auto& k : kids) {
      if (auto child = k.lock()) child->finish(why);
    }
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  Error parentErr;
  {
    // Reading the error and registering the child under one lock means that a parent finishing at
    // this moment either shows its error here or finds the child in its list.
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
    parentErr = parent.state_->err;
    if (!parentErr) parent.state_->children.push_back(child);
  }
  if (parentErr) child->finish(parentErr);
  return Context(child);
}

Context Context::withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  Context ctx = withCancel(parent);
  auto when = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  {
    std::lock_guard lock(ctx.state_->mu);
    // The earlier deadline stays: with 2 s left on the parent, a 5 s timeout changes nothing here.
    if (!ctx.state_->deadline || when < *ctx.state_->deadline) ctx.state_->deadline = when;
  }
  if (timeout <= std::chrono::nanoseconds::zero()) {
    ctx.state_->finish(ErrDeadlineExceeded);
  } else {
    // The timer holds only a weak reference: a context that is gone is simply skipped.
    runAt(when, [weak = std::weak_ptr<State>(ctx.state_)] {
      if (auto state = weak.lock()) state->finish(ErrDeadlineExceeded);
    });
  }
  return ctx;
}

void Context::cancel() const { state_->finish(ErrCanceled); }

Event Context::done() const { return state_->done; }

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

}  // namespace base
