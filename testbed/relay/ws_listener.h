// The relay's WebSocket listeners (plain and TLS): an HTTP upgrade that must offer the
// subprotocol "corvane.v1", then SSH bytes in binary messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "ssh/keys.h"
#include "state.h"

namespace relay {

struct WsOptions {
  uint16_t port = 0;
  // TLS when both are set (PEM files).
  std::string certFile;
  std::string keyFile;
  // The subprotocol answered to a client that offered "corvane.v1"; tests set another value
  // or none to check that the master notices.
  std::string answerProtocol = "corvane.v1";
};

// Binds 127.0.0.1 and starts the accept loop; returns the bound port.
base::Result<uint16_t> startWsListener(Relay& relay, std::shared_ptr<ssh::Signer> hostKey,
                                       const WsOptions& options);

}  // namespace relay
