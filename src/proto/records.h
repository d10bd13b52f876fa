// The records exchanged with the relay: request records that the master sends (as the payload
// of a relay request or of the agent channel's open request) and reply records that it reads.
// Their JSON form is in codec.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace proto {

// The protocol version that every request record carries.
inline constexpr int64_t kProtocolVersion = 1;

// An instant read from a reply, in UTC. A member that was missing or null leaves the zero time
// (`set` false); so does the relay's own zero instant, 0001-01-01T00:00:00Z.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> t{};
  bool set = false;

  bool isZero() const { return !set; }
  friend bool operator==(const Time&, const Time&) = default;
};

// Request records.

struct ListRequest {
  int64_t version = kProtocolVersion;
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct InvitesRequest {
  int64_t version = kProtocolVersion;
  friend bool operator==(const InvitesRequest&, const InvitesRequest&) = default;
};

struct ResumeRequest {
  int64_t version = kProtocolVersion;
  friend bool operator==(const ResumeRequest&, const ResumeRequest&) = default;
};

struct RevokeRequest {
  int64_t version = kProtocolVersion;
  std::string code;  // exactly as the operator gave it, not normalised
  friend bool operator==(const RevokeRequest&, const RevokeRequest&) = default;
};

struct InviteRequest {
  int64_t version = kProtocolVersion;
  int64_t ttl = 0;   // lifetime in whole seconds
  std::string note;  // left out when empty
  int64_t uses = 0;  // -1: any number of agents; left out when 0
  friend bool operator==(const InviteRequest&, const InviteRequest&) = default;
};

struct ConnectRequest {
  int64_t version = kProtocolVersion;
  std::string code;        // normalised short code, XXXX-XXXX
  bool reconnect = false;  // left out when false
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

// Reply records and their elements.

// One agent connected to the relay.
struct SessionInfo {
  std::string code;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string user;
  bool elevated = false;
  std::string agentVersion;  // agent_version
  std::string remoteAddr;    // remote_addr
  Time connectedAt;          // connected_at
  bool busy = false;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// One open invitation.
struct InviteInfo {
  std::string code;
  std::string note;
  std::string createdBy;  // created_by
  Time created;
  Time expires;
  int64_t maxUses = 0;  // max_uses; -1: any number
  int64_t used = 0;
  int64_t admitted = 0;
  int64_t connected = 0;
  friend bool operator==(const InviteInfo&, const InviteInfo&) = default;
};

struct ListReply {
  std::vector<SessionInfo> sessions;
  friend bool operator==(const ListReply&, const ListReply&) = default;
};

struct InvitesReply {
  std::vector<InviteInfo> invites;
  friend bool operator==(const InvitesReply&, const InvitesReply&) = default;
};

struct InviteReply {
  std::string code;
  Time expires;
  int64_t uses = 0;     // -1: any number
  std::string windows;  // PowerShell command line, may be empty
  std::string linux;    // shell command line, may be empty
  friend bool operator==(const InviteReply&, const InviteReply&) = default;
};

struct RevokeReply {
  int64_t disconnected = 0;
  friend bool operator==(const RevokeReply&, const RevokeReply&) = default;
};

struct ResumeReply {
  std::string token;
  friend bool operator==(const ResumeReply&, const ResumeReply&) = default;
};

}  // namespace proto
