// From an agent code to work on that agent: the inner connection with the code check, the
// operator's confirmation of the code, the link around the connection, one action on it, and
// the bounded closing at the end.
#pragma once

#include <memory>
#include <string>

#include "cmd/master/remote_shell.h"
#include "master/agent_connection.h"
#include "master/relay_session.h"

namespace cmd {

// Opens the inner connection to the agent `code`. When the agent's key derives another code,
// the error is the operator's warning naming both codes (and the derived code is returned).
master::AgentConnection openInner(master::Client& client, const std::string& code);

// Runs `action` on a started link to the agent `code`. A code the operator typed is only
// reported as confirmed; one picked from a list must be confirmed at the prompt first.
RunOutcome connect(const std::shared_ptr<master::Client>& client, const std::string& code,
                   bool codeTyped, const Action& action);

}  // namespace cmd
