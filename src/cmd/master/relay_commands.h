// The console's commands on the relay: invitations and their tables.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "master/relay_session.h"

namespace cmd {

// Fetches and prints the open invitations.
base::Error listInvites(master::Client& client);
// Creates an invitation (0 agents means any number) and prints what the customer needs.
base::Error invite(master::Client& client, std::chrono::nanoseconds ttl, int64_t uses,
                   const std::string& note);
// Asks for lifetime, number of agents and (when not the default) a note, then invites.
base::Error askInvite(master::Client& client);

}  // namespace cmd
