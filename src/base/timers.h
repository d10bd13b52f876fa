// Callbacks at a given time, run on one thread shared by the whole process: for waits that
// must end after a while even when nothing else happens, without a thread of their own.
#pragma once

#include <chrono>
#include <functional>

namespace base {

// Runs `fn` on the timer thread at `when` or soon after. Callbacks run one at a time and must
// be short: they delay every later one. There is no cancelling; a callback whose reason has
// gone checks that itself and does nothing.
void runAt(std::chrono::steady_clock::time_point when, std::function<void()> fn);

}  // namespace base
