// The console's tables of agents and invitations and the text of a new invitation.
#pragma once

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "proto/records.h"

namespace cmd {

// "beliebig viele Agents", "einmalig" or "für N Agents".
std::string usesText(int64_t uses);
// The table of waiting agents (or "Keine wartenden Sitzungen.").
std::string formatSessions(const std::vector<proto::SessionInfo>& sessions);
// The table of open invitations (or "Keine offenen Einladungen."); `now` decides which
// invitations show as expired.
std::string formatInvites(const std::vector<proto::InviteInfo>& invites, base::TimePoint now);
// What the customer needs to start the agent with a new invitation.
std::string formatInvitation(const proto::InviteReply& reply, base::TimePoint now);

// Writes formatSessions to standard output.
void printSessions(const std::vector<proto::SessionInfo>& sessions);

}  // namespace cmd
