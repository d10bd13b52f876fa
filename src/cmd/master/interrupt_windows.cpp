// Ctrl+C and Ctrl+Break on the Windows console as an event, through a console control
// handler. Built only for Windows; the test command compiles it with a MinGW cross compiler.
#include <windows.h>

#include <mutex>
#include <optional>

#include "cmd/master/interrupt.h"

namespace cmd {

namespace {

// The event of the current subscription. The handler runs on a thread of its own, so it
// signals a copy (events are shared handles) taken under the lock.
std::mutex mu;
std::optional<base::Event> current;

BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::optional<base::Event> event;
  {
    std::lock_guard lock(mu);
    event = current;
  }
  if (!event) return FALSE;
  event->signal();
  return TRUE;
}

}  // namespace

struct InterruptSubscription::State {};

InterruptSubscription::InterruptSubscription() {
  {
    std::lock_guard lock(mu);
    current = event_;
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

InterruptSubscription::~InterruptSubscription() {
  SetConsoleCtrlHandler(onControl, FALSE);
  std::lock_guard lock(mu);
  current.reset();
}

}  // namespace cmd
