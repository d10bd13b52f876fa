// Agent protocol messages: the two requests master sends and strict parsing of the replies.
#include <fmt/format.h>

#include "ssh/agent.h"
#include "ssh/agent_stream.h"

namespace ssh {

const base::Error ErrAgent = base::Error::New("ssh agent");
const base::Error ErrAgentUnreachable = base::Error::Wrap("ssh agent: unreachable", ErrAgent);

base::Error agentError(std::string_view what, const base::Error& cause) {
  return base::Error::Wrap(fmt::format("ssh agent: {}", what), cause);
}

base::Error agentError(std::string_view what) { return agentError(what, ErrAgent); }

namespace {

base::Error unexpectedReply(uint8_t type) {
  return agentError(fmt::format("unexpected reply type {}", type));
}

}  // namespace

Bytes agentIdentitiesRequest() {
  Writer w;
  w.byte(kAgentRequestIdentities);
  return std::move(w).take();
}

Bytes agentSignRequest(const PublicKey& key, std::span<const uint8_t> data,
                       std::string_view algorithm) {
  uint32_t flags = 0;
  if (algorithm == kSigRsaSha256) flags = kAgentFlagRsaSha256;
  if (algorithm == kSigRsaSha512) flags = kAgentFlagRsaSha512;
  Writer w;
  w.byte(kAgentSignRequest).string(key.blob()).string(data).u32(flags);
  return std::move(w).take();
}

base::Result<std::vector<AgentIdentity>> parseAgentIdentities(std::span<const uint8_t> reply) {
  Reader r(reply);
  uint8_t type = 0;
  if (!r.byte(type)) return agentError("empty reply");
  if (type == kAgentFailure) return std::vector<AgentIdentity>{};
  if (type != kAgentIdentitiesAnswer) return unexpectedReply(type);
  uint32_t count = 0;
  if (!r.u32(count)) return agentError("malformed list of keys");
  // Each entry takes at least two length fields: a count beyond that is a lie.
  if (count > r.remaining() / 8) {
    return agentError(fmt::format("list of {} keys does not fit its reply", count));
  }
  std::vector<AgentIdentity> keys;
  for (uint32_t i = 0; i < count; ++i) {
    std::span<const uint8_t> blob;
    std::string comment;
    if (!r.string(blob) || !r.string(comment)) return agentError("malformed list of keys");
    auto key = parsePublicKey(blob);
    if (key) keys.push_back({std::move(*key), std::move(comment)});
  }
  if (!r.empty()) return agentError("trailing bytes after the list of keys");
  return keys;
}

base::Result<Bytes> parseAgentSignature(std::span<const uint8_t> reply) {
  Reader r(reply);
  uint8_t type = 0;
  if (!r.byte(type)) return agentError("empty reply");
  if (type == kAgentFailure) return agentError("the agent refused to sign");
  if (type != kAgentSignResponse) return unexpectedReply(type);
  Bytes sig;
  if (!r.string(sig) || !r.empty()) return agentError("malformed signature reply");
  return sig;
}

}  // namespace ssh
