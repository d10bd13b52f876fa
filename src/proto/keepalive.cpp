#include "proto/keepalive.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace proto {
namespace {

// A mailbox of capacity one: written once by the sender, read by the watch if it still waits.
struct Mailbox {
  base::Event filled;
  std::mutex mu;
  base::Error err;
};

}  // namespace

void KeepaliveEvery(const KeepaliveTarget& target, std::optional<base::Event> stop,
                    std::chrono::nanoseconds interval, int limit) {
  base::Event stopEvent = stop ? *stop : base::Event();
  auto nextTick = std::chrono::steady_clock::now() + interval;
  int missed = 0;
  for (;;) {
    auto wait = nextTick - std::chrono::steady_clock::now();
    if (wait > std::chrono::nanoseconds::zero() && stopEvent.waitFor(wait)) return;
    if (stopEvent.isSet()) return;
    // Like a ticker: the next tick stays on the grid even when a wait took long.
    auto now = std::chrono::steady_clock::now();
    while (nextTick <= now) nextTick += interval;

    auto box = std::make_shared<Mailbox>();
    std::thread([box, send = target.sendKeepalive] {
      base::Error err = send();
      {
        std::lock_guard lock(box->mu);
        box->err = err;
      }
      box->filled.signal();
    }).detach();

    auto which = base::Event::waitAny({box->filled, stopEvent}, interval);
    if (!which) {
      if (++missed >= limit) {
        target.close();
        return;
      }
      continue;
    }
    if (*which == 1) return;
    base::Error err;
    {
      std::lock_guard lock(box->mu);
      err = box->err;
    }
    if (err) return;
    missed = 0;
  }
}

}  // namespace proto
