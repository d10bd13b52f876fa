// The resize watcher's cases, driven by a console-size source the test controls: shared by the
// unit test (tests/cmd) and the check that runs the Windows build of the same code under wine
// (tests/windows/standins/resize_watch_check.cpp). Header-only, no test framework.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event.h"
#include "cmd/master/resize_watch.h"

namespace resizecases {

using cmd::term::WindowSize;

// Hands out the scripted readings one per poll (nullopt: the size cannot be read), then keeps
// giving the last one; `done` fires once the script has been read to its end.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<std::optional<WindowSize>> script)
      : script_(std::move(script)) {}

  base::Result<WindowSize> read() {
    std::lock_guard lock(mu_);
    const auto& reading = script_[std::min(next_, script_.size() - 1)];
    if (++next_ == script_.size() + 1) done_.signal();  // the last one was read once more
    if (!reading) return base::Error::New("console size unknown");
    return *reading;
  }

  base::Event done() const { return done_; }

 private:
  std::mutex mu_;
  std::vector<std::optional<WindowSize>> script_;
  size_t next_ = 0;
  base::Event done_;
};

// The window changes the watcher sends for the readings, starting from `start` as the size
// the terminal request carried; nullopt when the script was not read to its end in time.
inline std::optional<std::vector<WindowSize>> sentFor(
    WindowSize start, std::vector<std::optional<WindowSize>> script) {
  ScriptedSource source(std::move(script));
  std::mutex mu;
  std::vector<WindowSize> sent;
  auto stop = cmd::watchResize([&] { return source.read(); },
                               [&](WindowSize s) {
                                 std::lock_guard lock(mu);
                                 sent.push_back(s);
                               },
                               start, std::chrono::milliseconds(1));
  const bool done = source.done().waitFor(std::chrono::seconds(10));
  stop();
  if (!done) return std::nullopt;
  return sent;
}

struct Case {
  std::string name;
  WindowSize start;
  std::vector<std::optional<WindowSize>> readings;
  std::vector<WindowSize> sent;
};

inline std::vector<Case> cases() {
  const WindowSize start{80, 24};
  return {
      {"unchanged", start, {{{80, 24}}, {{80, 24}}}, {}},
      {"one change, then steady", start, {{{80, 24}}, {{100, 30}}, {{100, 30}}}, {{100, 30}}},
      {"width only", start, {{{120, 24}}}, {{120, 24}}},
      {"height only", start, {{{80, 40}}}, {{80, 40}}},
      {"unreadable sizes are skipped",
       start,
       {std::nullopt, {{90, 20}}, std::nullopt, {{90, 20}}},
       {{90, 20}}},
      {"back to the start size is a change",
       start,
       {{{100, 30}}, {{80, 24}}},
       {{100, 30}, {80, 24}}},
      // The terminal request said 80 by 24 because the size could not be read.
      {"unreadable at the start, then readable", start, {std::nullopt, {{132, 43}}}, {{132, 43}}},
  };
}

}  // namespace resizecases
