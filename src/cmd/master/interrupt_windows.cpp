// Console control events on Windows, through one console control handler for the whole
// process: Ctrl+C and Ctrl+Break go to the current route; every other event, and an interrupt
// that no route takes, ends the process with a non-zero status after setting the console modes
// found at start again. Built only for Windows; the test command compiles it with a MinGW cross
// compiler.
#include <windows.h>

#include <memory>
#include <mutex>

#include "cmd/master/interrupt.h"

namespace cmd {

namespace {

// What Windows' own handler ends a process with on a control event; never 0.
constexpr UINT kControlEventExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

struct SavedMode {
  HANDLE handle = nullptr;
  DWORD mode = 0;
  bool saved = false;
};

// The handler runs on a thread the system starts for each event, so the route it calls is a
// shared copy taken under the lock (the route may be destroyed meanwhile).
std::mutex mu;
std::shared_ptr<std::function<void()>> route;
SavedMode startModes[2];

void saveMode(SavedMode& into, DWORD which) {
  into.handle = GetStdHandle(which);
  into.saved = into.handle != nullptr && into.handle != INVALID_HANDLE_VALUE &&
               GetConsoleMode(into.handle, &into.mode) != 0;
}

[[noreturn]] void endOnControlEvent() {
  {
    std::lock_guard lock(mu);
    for (const SavedMode& m : startModes) {
      if (m.saved) SetConsoleMode(m.handle, m.mode);
    }
  }
  // At once, without running anything else of the process: threads may be in the middle of
  // connection work, and all output has already gone out.
  TerminateProcess(GetCurrentProcess(), kControlEventExit);
  ExitProcess(kControlEventExit);
}

BOOL WINAPI onControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    std::shared_ptr<std::function<void()>> current;
    {
      std::lock_guard lock(mu);
      current = route;
    }
    if (current) {
      (*current)();
      return TRUE;
    }
  }
  endOnControlEvent();
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(onControl, TRUE); });
}

}  // namespace

void installInterruptHandling() {
  {
    std::lock_guard lock(mu);
    saveMode(startModes[0], STD_INPUT_HANDLE);
    saveMode(startModes[1], STD_OUTPUT_HANDLE);
  }
  installHandler();
}

struct InterruptRoute::State {};

InterruptRoute::InterruptRoute(std::function<void()> onInterrupt) {
  installHandler();
  std::lock_guard lock(mu);
  route = std::make_shared<std::function<void()>>(std::move(onInterrupt));
}

InterruptRoute::~InterruptRoute() {
  std::lock_guard lock(mu);
  route.reset();
}

}  // namespace cmd
