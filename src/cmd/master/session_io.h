// Copies between the console and one remote session while it runs: the session's output and
// error output to the program's, as they arrive, and, once the session's command runs, console
// input into the session.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "cmd/master/console_input.h"
#include "cmd/master/console_io.h"
#include "ssh/session.h"

namespace cmd {

class SessionIO {
 public:
  // Starts the output copying. A failed write to standard output or standard error closes
  // the session (the remote side must not block on a full window that nobody empties); the
  // failure is kept for outputError().
  SessionIO(std::shared_ptr<ssh::Session> session, ConsoleReader& console);
  // Stops the input copying (no keystroke is taken from the console after that) and waits
  // for the output copying; stop() first when the output may not reach its end by itself.
  ~SessionIO();
  SessionIO(const SessionIO&) = delete;
  SessionIO& operator=(const SessionIO&) = delete;

  // Starts copying console input into the session; end of console input ends the session's
  // input (EOF). Call once the shell or exec request was answered: some servers act on data
  // or EOF that arrives before the request (or drop it) instead of keeping it for the command.
  void startInput();

  // Waits until the session's output and error output reached their end.
  void drainOutput();

  // The first failed write of the output copying; empty when none failed.
  base::Error outputError() const;

 private:
  void copyInput();
  void copyOutput(ssh::Stream& from, int fd, const char* name);
  void stopInput();

  std::shared_ptr<ssh::Session> session_;
  ConsoleReader& console_;
  StopSignal wake_;
  std::thread input_, output_, errors_;
  mutable std::mutex mu_;
  base::Error outputError_;
};

}  // namespace cmd
