// Cancellation contexts: cancelled by hand, by a deadline or by their parent. Blocking
// operations watch `done()` and report `err()`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/event.h"

namespace base {

// The fixed errors a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that is never cancelled.
  static Context background();
  // A child that is cancelled by `cancel()` or with its parent.
  static Context withCancel(const Context& parent);
  // A child that is also cancelled when `timeout` has passed.
  static Context withTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  void cancel() const;
  Event done() const;
  // None while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base
