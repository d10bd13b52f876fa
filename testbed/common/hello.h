// The registration line an agent sends to the relay's agent port: one compact JSON object
// followed by a line end. Keeping the connection open keeps the agent registered.
#pragma once

#include <string>

#include "proto/json_text.h"

namespace testbed {

struct AgentHello {
  std::string code;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string user;
  bool elevated = false;
  std::string agentVersion;  // agent_version
  std::string addr;          // where the relay reaches the agent's SSH server (127.0.0.1:PORT)
  std::string invite;        // invitation code the agent came with, if any
};

inline std::string encodeAgentHello(const AgentHello& h) {
  std::string out = "{";
  auto text = [&out](const char* name, const std::string& value) {
    if (out.size() > 1) out += ',';
    proto::appendJsonQuoted(out, name);
    out += ':';
    proto::appendJsonQuoted(out, value);
  };
  text("code", h.code);
  text("hostname", h.hostname);
  text("os", h.os);
  text("arch", h.arch);
  text("user", h.user);
  out += h.elevated ? ",\"elevated\":true" : ",\"elevated\":false";
  text("agent_version", h.agentVersion);
  text("addr", h.addr);
  if (!h.invite.empty()) text("invite", h.invite);
  out += "}\n";
  return out;
}

}  // namespace testbed
