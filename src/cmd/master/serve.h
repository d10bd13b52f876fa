// The share: a loopback SSH server for the operator's own SSH tools, mirrored onto the agent,
// with a ready OpenSSH client configuration; and the wait that holds a share, tunnel or file
// browser open until the operator or the link ends it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event.h"
#include "cmd/master/commands.h"
#include "cmd/master/interrupt.h"
#include "master/config.h"
#include "master/link.h"
#include "ssh/keys.h"

namespace cmd {

// The host alias the generated client configuration defines.
inline constexpr std::string_view kShareHostAlias = "agent";

// Shares the agent of `link` on `listen` until the operator ends it (status 0, no error) or
// the link ends (its error). Only `key` (the operator's) is let in.
RunOutcome serve(master::Link& link, const ssh::PublicKey& key, const std::string& configPath,
                 const std::string& listen, const master::FileConfig& cfg);

// Writes known_hosts_local and ssh_config into `dir` for a share on `addr` (host:port) with
// `hostKey`; returns the path of ssh_config.
base::Result<std::string> writeSSHConfig(const std::string& dir, const std::string& addr,
                                         const ssh::PublicKey& hostKey,
                                         const std::string& identityFile);

// Waits until the operator types q (any case, blanks around it) and Enter, console input ends,
// Ctrl+C is pressed (caught by `interrupt`, which the caller makes before it tells the operator
// that Ctrl+C ends the wait: a press right after that line must not end the process), `extra`
// fires (none when std::nullopt), or the link ends. Only the link's end is an error:
// "Verbindung zum Agent CODE beendet: …".
base::Error waitEnd(master::Link& link, const InterruptSubscription& interrupt,
                    std::optional<base::Event> extra = std::nullopt);

// "[hh:mm:ss] line" on standard error in one write: the log of a share, tunnel or browser.
void logLine(std::string_view line);

}  // namespace cmd
