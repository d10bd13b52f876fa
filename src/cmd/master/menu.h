// The interactive console: the agents waiting at the relay, invitations in between, and the
// choice of what to do on the agent picked.
#pragma once

#include <memory>

#include "cmd/master/commands.h"
#include "cmd/master/remote_shell.h"
#include "master/relay_session.h"

namespace cmd {

// Lists the agents and asks for a row number or a code until one is chosen (then the result
// of connecting to it and running `action`), q is typed, or something fails.
RunOutcome interactive(const std::shared_ptr<master::Client>& client, const Action& action);

// The action that asks what to do on the agent: a shell (the default), the share, the remote
// desktop or the file browser.
Action askMode(Action share, Action files);

}  // namespace cmd
