// The client side of the SSH agent protocol as OpenSSH's ssh-agent, the Windows OpenSSH agent
// and Pageant speak it: listing the agent's keys and asking it for signatures, so that a
// private key held by the agent (unlocked once, or on a hardware token) signs without its
// bytes ever entering this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys.h"
#include "ssh/wire.h"

namespace ssh {

// Every failure of the agent or of the talk with it has this in its chain.
extern const base::Error ErrAgent;  // "ssh agent"
// Nothing answers at the agent's address (no such socket or pipe, connection refused). Its
// chain holds ErrAgent too.
extern const base::Error ErrAgentUnreachable;

// The largest message accepted from an agent (OpenSSH's own agent refuses larger ones).
inline constexpr size_t kAgentMaxMessage = 256 * 1024;
// How long one request may take, connecting included. Generous, because an agent may ask
// its user to confirm a signature or to touch a token first.
inline constexpr std::chrono::milliseconds kAgentRequestLimit{30000};

// Message numbers and flags of the agent protocol.
inline constexpr uint8_t kAgentFailure = 5;
inline constexpr uint8_t kAgentRequestIdentities = 11;
inline constexpr uint8_t kAgentIdentitiesAnswer = 12;
inline constexpr uint8_t kAgentSignRequest = 13;
inline constexpr uint8_t kAgentSignResponse = 14;
inline constexpr uint32_t kAgentFlagRsaSha256 = 2;
inline constexpr uint32_t kAgentFlagRsaSha512 = 4;

// One key the agent offers. Keys of types this library does not know (certificates, security
// keys) are left out of the list.
struct AgentIdentity {
  PublicKey key;
  std::string comment;
};

// The request bodies (without the length prefix).
Bytes agentIdentitiesRequest();
// A sign request for `key` over `data`; `algorithm` picks the RSA flags (rsa-sha2-256 or
// rsa-sha2-512), other key types take no flags.
Bytes agentSignRequest(const PublicKey& key, std::span<const uint8_t> data,
                       std::string_view algorithm);

// Parses the reply body to a request for identities. SSH_AGENT_FAILURE reads as no keys.
base::Result<std::vector<AgentIdentity>> parseAgentIdentities(std::span<const uint8_t> reply);
// Parses the reply body to a sign request: the signature blob (string algorithm, string
// signature), not yet checked against the key.
base::Result<Bytes> parseAgentSignature(std::span<const uint8_t> reply);

// The addresses where an agent may listen, in the order they are tried: $SSH_AUTH_SOCK on
// POSIX; on Windows $SSH_AUTH_SOCK when set, the Windows OpenSSH agent's pipe and Pageant's.
std::vector<std::string> agentAddresses();

// One agent at one address. Each request opens its own connection, so that an agent that
// went away (or was restarted) is noticed at the next request.
class AgentClient {
 public:
  explicit AgentClient(std::string address,
                       std::chrono::milliseconds requestLimit = kAgentRequestLimit)
      : address_(std::move(address)), limit_(requestLimit) {}

  const std::string& address() const { return address_; }

  base::Result<std::vector<AgentIdentity>> identities() const;
  // A signature by `key` over `data` with `algorithm`, checked against `key` before it is
  // returned: an agent that answers with anything else gives an error.
  base::Result<Bytes> sign(const PublicKey& key, std::span<const uint8_t> data,
                           std::string_view algorithm) const;

 private:
  // Sends one request body and returns the reply body.
  base::Result<Bytes> request(std::span<const uint8_t> body) const;

  std::string address_;
  std::chrono::milliseconds limit_;
};

// A Signer for `key` whose signatures `agent` makes.
Signer agentSigner(const PublicKey& key, std::shared_ptr<const AgentClient> agent);

// Looks for `key` in the agents of `addresses`, in order. Gives a Signer through the first
// agent that holds the key, nothing when none holds it or none is reachable, and an error
// when an agent misbehaves (a malformed or oversized reply, no reply in time).
base::Result<std::optional<Signer>> findAgentSigner(
    const PublicKey& key, const std::vector<std::string>& addresses = agentAddresses(),
    std::chrono::milliseconds requestLimit = kAgentRequestLimit);

}  // namespace ssh
