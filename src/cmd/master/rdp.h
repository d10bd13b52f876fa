// The remote-desktop action: a loopback tunnel to the agent's remote-desktop service and the
// platform's remote-desktop client started against it.
#pragma once

#include "cmd/master/commands.h"
#include "master/link.h"

namespace cmd {

// The client program, looked up through the search path: "mstsc.exe" unless the build names
// another one that takes the same "/v:host:port" argument (such as xfreerdp).
extern const char* const kRDPClient;

// Runs the tunnel until the client window closes (after the first few seconds), the operator
// ends it, or the link ends (its error). The status is always 0.
RunOutcome rdp(master::Link& link);

}  // namespace cmd
