// Reaching one agent through the relay: the relay channel "connect@corvane", the inner SSH
// connection inside it, and the check that the agent's host key derives the code asked for.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "ssh/client.h"

namespace master {

extern const base::Error ErrSessionBusy;        // "session busy"
extern const base::Error ErrUnknownSession;     // "unknown session"
extern const base::Error ErrShortCodeMismatch;  // "short code mismatch"

// The outcome of one connect: the inner connection (empty on failure), the code that the
// agent's key derives (as far as one was seen) and the error.
struct AgentConnection {
  std::shared_ptr<ssh::Client> inner;
  std::string derivedCode;
  base::Error err;
};

// The host-key check of the inner handshake: stores the key's code in `cell` and accepts the
// key only when that code is `expected`.
ssh::HostKeyCallback verifyCode(std::string expected, std::shared_ptr<std::string> cell);

}  // namespace master
