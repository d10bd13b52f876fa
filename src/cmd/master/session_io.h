// Copies between the console and one remote session while it runs: console input into the
// session, the session's output and error output to the program's, as they arrive.
#pragma once

#include <memory>
#include <thread>

#include "cmd/master/console_input.h"
#include "ssh/session.h"

namespace cmd {

class SessionIO {
 public:
  // Starts the copying threads. End of console input ends the session's input (EOF).
  SessionIO(std::shared_ptr<ssh::Session> session, ConsoleReader& console);
  // Stops the input copying (no keystroke is taken from the console after that) and waits
  // for the output copying; stop() first when the output may not reach its end by itself.
  ~SessionIO();
  SessionIO(const SessionIO&) = delete;
  SessionIO& operator=(const SessionIO&) = delete;

  // Waits until the session's output and error output reached their end.
  void drainOutput();

 private:
  void copyInput();
  void stopInput();

  std::shared_ptr<ssh::Session> session_;
  ConsoleReader& console_;
  int wake_[2] = {-1, -1};
  std::thread input_, output_, errors_;
};

}  // namespace cmd
