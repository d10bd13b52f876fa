// The SSH server side: one ServerConn per accepted stream, after the handshake and the
// client's authentication.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/auth_server.h"
#include "ssh/connection.h"
#include "ssh/keys.h"
#include "ssh/stream.h"
#include "ssh/transport.h"

namespace ssh {

struct ServerConfig {
  // One per key type (e.g. from generateEd25519()).
  std::vector<Signer> hostKeys;
  std::string serverVersion = "SSH-2.0-master";
  ServerAuthConfig auth;
  Algorithms algorithms;
  RekeyLimits rekey;
  // Register the channel types to accept in mux.channelTypes, so no early open is refused.
  MuxConfig mux;
};

class ServerConn final : public Connection {
 public:
  const AuthResult& auth() const { return auth_; }
  const std::string& user() const { return auth_.user; }

 private:
  friend class Server;
  ServerConn(std::shared_ptr<Transport> t, MuxConfig m, AuthResult a)
      : Connection(std::move(t), std::move(m)), auth_(std::move(a)) {}
  AuthResult auth_;
};

class Server {
 public:
  explicit Server(ServerConfig config) : config_(std::move(config)) {}

  // Runs the handshake and authentication on `stream` (blocking; one call per connection,
  // from any thread; a unique_ptr converts). Errors read "ssh: handshake failed: <cause>".
  base::Result<std::shared_ptr<ServerConn>> accept(std::shared_ptr<Stream> stream) const;

  const ServerConfig& config() const { return config_; }

 private:
  ServerConfig config_;
};

}  // namespace ssh
