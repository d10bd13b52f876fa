// Programs the console starts beside itself (the remote-desktop client, the file browser): start
// without waiting, learn when they exit, and end them on request. child_process_posix.cpp
// spawns with posix_spawn; child_process_windows.cpp uses CreateProcessW.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event.h"

namespace cmd {

struct ChildSpec {
  // The program: a bare name is looked up through the executable search path, a name with a
  // directory part is taken as it is.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Windows only: when set, the exact command line handed to process creation (program path
  // and arguments already quoted by the caller); `args` is then ignored there.
  std::string windowsCommandLine;
  // Added to (or replacing in) the console's own environment, for the child alone.
  std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
 public:
  // Starts the program without waiting for it. Errors read like
  // "exec: \"mstsc.exe\": executable file not found in $PATH".
  static base::Result<std::shared_ptr<ChildProcess>> start(const ChildSpec& launch);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Signalled once the program has exited (a thread of the object waits for it).
  base::Event exited() const { return exited_; }
  // The exit code once exited() is signalled (128 + signal number for a signal on POSIX).
  int exitCode() const;
  // Ends the program forcibly if it still runs; an already ended one is left alone (never a
  // process that took over its id).
  void terminate();

  struct Handle;

 private:
  explicit ChildProcess(std::shared_ptr<Handle> handle);
  void watch();

  // Shared with the thread that waits for the exit, which may outlive this object.
  std::shared_ptr<Handle> handle_;
  base::Event exited_;
};

// Terminates a started program when the scope ends, whatever the way out, unless released.
class TerminateAtExit {
 public:
  explicit TerminateAtExit(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {}
  ~TerminateAtExit() {
    if (child_) child_->terminate();
  }
  TerminateAtExit(const TerminateAtExit&) = delete;
  TerminateAtExit& operator=(const TerminateAtExit&) = delete;
  // The program is left running.
  void release() { child_.reset(); }

 private:
  std::shared_ptr<ChildProcess> child_;
};

}  // namespace cmd
