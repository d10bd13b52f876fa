// The resize watcher of an interactive remote session: it polls a console-size source and
// sends a window change whenever the size differs from the last one sent. The source and the
// sender are parameters, so that what happens on a change can be driven without a console
// whose size changes (wine's console, for one, keeps its size and reports no change).
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "cmd/master/term.h"

namespace cmd {

// Reads the current console size; an error means "unknown right now".
using SizeSource = std::function<base::Result<term::WindowSize>()>;
// Sends one window change with the new size; its outcome does not matter to the watcher.
using SizeSender = std::function<void(term::WindowSize)>;

inline constexpr std::chrono::milliseconds kResizePollInterval{250};

// Starts a thread that reads `source` every `interval` and calls `send` with a size that
// differs from the last one sent (starting at `sent`); unreadable sizes are skipped. Returns
// the operation that stops the thread and waits for it.
term::Restore watchResize(SizeSource source, SizeSender send, term::WindowSize sent,
                          std::chrono::milliseconds interval = kResizePollInterval);

}  // namespace cmd
