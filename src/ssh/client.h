// The SSH client over any Stream: a TCP socket, a WebSocket stream, or a channel of another
// SSH connection (SSH inside SSH without socket pairs).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/auth_client.h"
#include "ssh/connection.h"
#include "ssh/stream.h"
#include "ssh/transport.h"

namespace ssh {

struct ClientConfig {
  std::string user;
  // Tried in this order after the "none" probe.
  std::vector<AuthMethod> auth;
  // Required: decides whether the server's host key is trusted. Its error ends the handshake
  // and stays in the chain of the error connect returns.
  HostKeyCallback hostKeyCallback;
  BannerCallback banner;
  Algorithms algorithms;
  std::string clientVersion = "SSH-2.0-master";
  RekeyLimits rekey;
  MuxConfig mux;
};

class Client final : public Connection {
 public:
  // Handshake and authentication over `stream` (a unique_ptr converts), which the client
  // then owns. Errors read "ssh: handshake failed: <cause>"; the stream is closed on failure.
  static base::Result<std::shared_ptr<Client>> connect(std::shared_ptr<Stream> stream,
                                                       ClientConfig config);

 private:
  Client(std::shared_ptr<Transport> t, MuxConfig m) : Connection(std::move(t), std::move(m)) {}
};

}  // namespace ssh
