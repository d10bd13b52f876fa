// The remote shell: an interactive shell or one command line on the agent with the local
// console as its terminal. An interactive shell starts again on the new connection after the
// link reconnected.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/master/commands.h"
#include "cmd/master/term.h"
#include "master/link.h"
#include "ssh/connection.h"
#include "ssh/session.h"

namespace cmd {

// The remote side ended without an exit status, or the wait for its end failed: the
// connection broke under the session.
extern const base::Error errInterrupted;  // "Verbindung unterbrochen"

// What the connect flow runs on a started link; its status becomes the exit status.
using Action = std::function<RunOutcome(master::Link&)>;

// The shell action for `commandLine`; an empty one means an interactive shell.
Action shell(std::string commandLine);

// One remote session from start to end on `inner`: a terminal when standard input and
// output are consoles, the console copied in and the output copied out, the remote exit
// status (128 + the signal number for an end by a signal) as the status.
RunOutcome runSession(ssh::Connection& inner, const std::string& commandLine);

// Polls the size of the console behind `out` every 250 ms and sends a window change to
// `session` when it differs from the last size sent (starting at `sent`). Returns the stop
// operation.
term::Restore watchResize(std::shared_ptr<ssh::Session> session, term::Handle out,
                          term::WindowSize sent);

// While it is in force (until the returned operation runs), an interrupt that reaches the
// process (Ctrl+C as a console event or a signal) is written to `session`'s input as the
// interrupt key 0x03 once `started` is true, and dropped before.
term::Restore forwardInterrupts(std::shared_ptr<ssh::Session> session,
                                std::shared_ptr<const std::atomic<bool>> started);

// The number of a signal named as in "exit-signal" (without "SIG"); 0 for one we do not know.
int signalNumber(std::string_view name);

}  // namespace cmd
