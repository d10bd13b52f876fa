/*
 * Polls a console size on a separate thread and reports changes until the returned operation
 * signals the stop event and joins the thread.
 */
#include "cmd/master/resize_watch.h"

#include <memory>
#include <thread>
#include <utility>

#include "base/event.h"

namespace cmd {

term::Restore watchResize(SizeSource source, SizeSender send, term::WindowSize sent,
                          std::chrono::milliseconds interval) {
  base::Event stop;
  // Shared because std::function needs a copyable target, which std::thread is not.
  auto watcher = std::make_shared<std::thread>(
      [source = std::move(source), send = std::move(send), sent, stop, interval]() mutable {
        while (!stop.waitFor(interval)) {
          auto size = source();
          if (!size || *size == sent) continue;
          sent = *size;
          send(sent);
        }
      });
  return [stop, watcher] {
    stop.signal();
    if (watcher->joinable()) watcher->join();
  };
}

}  // namespace cmd
