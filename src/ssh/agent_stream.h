// The local connection to an SSH agent: a Unix socket on POSIX, a named pipe on Windows.
// Internal to the agent client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ssh {

using AgentDeadline = std::chrono::steady_clock::time_point;

// "ssh agent: <what>", with `cause` (ErrAgent unless given) in its chain.
base::Error agentError(std::string_view what, const base::Error& cause);
base::Error agentError(std::string_view what);

// The timeout error of agent streams.
extern const base::Error ErrAgentStreamTimeout;

class AgentStream {
 public:
  virtual ~AgentStream() = default;
  // Both fail with ErrAgentStreamTimeout when `deadline` passes first, and readExact with
  // ErrEOF when the agent closes the connection before `buf` is full.
  virtual base::Error writeAll(std::span<const uint8_t> data, AgentDeadline deadline) = 0;
  virtual base::Error readExact(std::span<uint8_t> buf, AgentDeadline deadline) = 0;
};

// Connects to the agent at `address`; a failure is the platform's error.
base::Result<std::unique_ptr<AgentStream>> openAgentStream(const std::string& address,
                                                           AgentDeadline deadline);

}  // namespace ssh
