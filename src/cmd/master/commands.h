// The command line of master: dispatch and the checks that run before the relay login.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cmd {

struct RunOutcome {
  int status = 0;
  base::Error err;
};

// Parses the command line, loads the configuration and runs one command.
RunOutcome run(const std::vector<std::string>& args);
// Runs `run` and turns its outcome into the exit status, printing "Fehler: …" on failure.
int mainEntry(const std::vector<std::string>& args);

// The build revision identifier (seven lower-case hex digits of the source revision).
std::string_view revision();

// Writes master.json from the options of `init`.
base::Error initConfig(const std::string& path, const std::vector<std::string>& args);
// USERNAME, else USER, else "master".
std::string localUser();

// A lifetime such as 30m, 1h30m or 7d; more than zero and at most 90 days.
base::Result<std::chrono::nanoseconds> parseTTL(std::string_view text);
// Go's time.ParseDuration.
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
// The -listen value of serve must name a loopback address.
base::Error checkLoopback(std::string_view listen);

inline constexpr std::string_view kDefaultListen = "127.0.0.1:2200";

}  // namespace cmd
