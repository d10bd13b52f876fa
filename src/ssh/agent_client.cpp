// Requests to an SSH agent: one connection per request, a length-prefixed message each way,
// a bound on the reply's size and on the time the whole request may take.
#include <fmt/format.h>

#include "ssh/agent.h"
#include "ssh/agent_stream.h"
#include "ssh/stream.h"

namespace ssh {

namespace {

// Signatures made by the agent for one key.
class AgentSigning final : public SigningService {
 public:
  explicit AgentSigning(std::shared_ptr<const AgentClient> agent) : agent_(std::move(agent)) {}
  base::Result<Bytes> sign(const PublicKey& key, std::span<const uint8_t> data,
                           std::string_view algorithm) const override {
    return agent_->sign(key, data, algorithm);
  }

 private:
  std::shared_ptr<const AgentClient> agent_;
};

}  // namespace

base::Result<Bytes> AgentClient::request(std::span<const uint8_t> body) const {
  const AgentDeadline deadline = std::chrono::steady_clock::now() + limit_;
  auto failed = [&](std::string_view step, const base::Error& err) {
    if (err == ErrAgentStreamTimeout) {
      return agentError(fmt::format("no answer from {} within {}s", address_,
                                    std::chrono::ceil<std::chrono::seconds>(limit_).count()));
    }
    if (err == ErrEOF) return agentError(fmt::format("{} closed the connection", address_));
    return agentError(fmt::format("{} {}: {}", step, address_, err.message()));
  };

  auto stream = openAgentStream(address_, deadline);
  if (!stream) {
    if (stream.error() == ErrAgentStreamTimeout) return failed("connect", stream.error());
    return agentError(fmt::format("cannot reach {}: {}", address_, stream.error().message()),
                      ErrAgentUnreachable);
  }
  Writer frame;
  frame.string(body);
  if (base::Error err = (*stream)->writeAll(frame.bytes(), deadline)) {
    return failed("write to", err);
  }
  uint8_t header[4];
  if (base::Error err = (*stream)->readExact(header, deadline)) return failed("read from", err);
  const uint32_t len = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 |
                       uint32_t(header[2]) << 8 | uint32_t(header[3]);
  if (len == 0) return agentError("empty reply");
  if (len > kAgentMaxMessage) {
    return agentError(
        fmt::format("reply of {} bytes exceeds the limit of {} bytes", len, kAgentMaxMessage));
  }
  Bytes reply(len);
  if (base::Error err = (*stream)->readExact(reply, deadline)) return failed("read from", err);
  return reply;
}

base::Result<std::vector<AgentIdentity>> AgentClient::identities() const {
  auto reply = request(agentIdentitiesRequest());
  if (!reply) return reply.error();
  return parseAgentIdentities(*reply);
}

base::Result<Bytes> AgentClient::sign(const PublicKey& key, std::span<const uint8_t> data,
                                      std::string_view algorithm) const {
  auto reply = request(agentSignRequest(key, data, algorithm));
  if (!reply) return reply.error();
  auto sig = parseAgentSignature(*reply);
  if (!sig) return sig.error();
  // An agent answers for its own keys only; whatever it sent must prove this key.
  VerifyOptions opts;
  opts.algorithm = algorithm;
  if (base::Error err = key.verify(data, *sig, opts)) {
    return agentError(fmt::format("the signature does not verify with key {}: {}",
                                  fingerprintSHA256(key), err.message()));
  }
  return sig;
}

Signer agentSigner(const PublicKey& key, std::shared_ptr<const AgentClient> agent) {
  return delegatedSigner(key, std::make_shared<AgentSigning>(std::move(agent)));
}

base::Result<std::optional<Signer>> findAgentSigner(const PublicKey& key,
                                                    const std::vector<std::string>& addresses,
                                                    std::chrono::milliseconds requestLimit) {
  for (const std::string& address : addresses) {
    auto agent = std::make_shared<const AgentClient>(address, requestLimit);
    auto keys = agent->identities();
    if (!keys) {
      if (base::is(keys.error(), ErrAgentUnreachable)) continue;
      return keys.error();
    }
    for (const AgentIdentity& id : *keys) {
      if (id.key == key) return std::optional<Signer>(agentSigner(key, std::move(agent)));
    }
  }
  return std::optional<Signer>();
}

}  // namespace ssh
