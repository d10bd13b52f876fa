// The text commands that steer a running WAN stand-in, one per line, as the `wan` program
// takes them on standard input and on its control port.
#pragma once

#include <string>

#include "wan_proxy.h"

namespace wan {

// Runs one command and returns its answer: "ok", "ok N" or "error: ...".
//
//   delay [up|down] DURATION    one-way delay, e.g. 50ms (both directions without up/down)
//   rate [up|down] RATE         rate cap, bytes/s or e.g. 20mbit; 0 removes it
//   queue up|down BYTES         queue in front of a capped direction (0: 100 ms of its rate)
//   outage on|off               cut the link / restore it
//   reset                       reset every connection; answers "ok N" with their number
//   target 127.0.0.1:PORT       where new connections go
//   stats                       "ok connections=N accepted=N up=BYTES down=BYTES"
std::string runControl(WanProxy& proxy, const std::string& line);

// The usage text of the commands, for -h.
extern const char* const kControlHelp;

}  // namespace wan
