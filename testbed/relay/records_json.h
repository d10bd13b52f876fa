// The relay's side of the JSON records: it reads the request records the master sends and
// writes the reply records (member names and order as the master's reader expects them), and
// it reads the registration line an agent sends.
#pragma once

#include <string>
#include <string_view>

#include "../common/hello.h"
#include "base/error.h"
#include "proto/records.h"

namespace relay {

// Request records. Each must be one JSON object whose "version" is 1; unknown members are
// ignored, members of the wrong type are an error.
base::Error decodeVersionOnly(std::string_view data);
base::Result<proto::InviteRequest> decodeInviteRequest(std::string_view data);
base::Result<proto::RevokeRequest> decodeRevokeRequest(std::string_view data);
base::Result<proto::ConnectRequest> decodeConnectRequest(std::string_view data);

// Reply records, compact.
std::string encodeReply(const proto::ListReply& r);
std::string encodeReply(const proto::InvitesReply& r);
std::string encodeReply(const proto::InviteReply& r);
std::string encodeReply(const proto::RevokeReply& r);
std::string encodeReply(const proto::ResumeReply& r);

// The registration line of an agent (see hello.h).
base::Result<testbed::AgentHello> decodeAgentHello(std::string_view line);

}  // namespace relay
