// The relay's plain TCP listeners: SSH from masters, registrations from agents, and the
// control socket of tests. Each runs its accept loop on a thread of its own.
#pragma once

#include <memory>

#include "ssh/keys.h"
#include "ssh/socket_stream.h"
#include "state.h"

namespace relay {

void startSshListener(Relay& relay, std::shared_ptr<ssh::Signer> hostKey,
                      std::unique_ptr<ssh::LoopbackListener> listener);
void startAgentListener(Relay& relay, std::unique_ptr<ssh::LoopbackListener> listener);
void startControlListener(Relay& relay, std::unique_ptr<ssh::LoopbackListener> listener);

}  // namespace relay
