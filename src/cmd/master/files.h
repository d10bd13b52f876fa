// The file-browser action: a private share on a free loopback port, protected by the
// operator's key and a one-time password, and WinSCP started against it.
#pragma once

#include "cmd/master/commands.h"
#include "master/config.h"
#include "master/link.h"
#include "ssh/keys.h"

namespace cmd {

// Runs WinSCP on the agent of `link` until WinSCP is closed, the operator ends the session
// (WinSCP is then terminated), or the link ends (its error; WinSCP is left running). Only
// cfg.DownloadURL is used. The status is always 0.
RunOutcome files(master::Link& link, const ssh::PublicKey& key, const master::FileConfig& cfg);

}  // namespace cmd
