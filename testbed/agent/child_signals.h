// The signal state a started shell or program begins with: what the agent inherited (ignored
// SIGINT and SIGQUIT when started in the background from a script, SIGPIPE ignored by the
// agent itself, a thread's blocked signals) must not reach it, or Ctrl+C on its terminal would
// do nothing.
#pragma once

#include <signal.h>

namespace agent {

// Every disposition back to the default and no signal blocked. Only async-signal-safe calls:
// runs in the child between fork and exec.
inline void resetSignalsForExec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace agent
