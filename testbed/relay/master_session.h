// One master's SSH connection to the relay, over TCP or a WebSocket: login, relay requests
// and agent channels, until the connection ends.
#pragma once

#include <memory>
#include <string>

#include "ssh/keys.h"
#include "ssh/stream.h"
#include "state.h"

namespace relay {

// Runs on the caller's thread until the connection ends. `via` names the transport in logs.
void serveMaster(Relay& relay, std::shared_ptr<ssh::Signer> hostKey,
                 std::shared_ptr<ssh::Stream> stream, const std::string& via);

}  // namespace relay
