/*
 * Turns a raw stream into a ServerConn: the transport handshake runs first, then client
 * authentication over that transport.
 */
#include "ssh/server.h"

namespace ssh {

base::Result<std::shared_ptr<ServerConn>> Server::accept(std::shared_ptr<Stream> stream) const {
  TransportConfig tc;
  tc.isClient = false;
  tc.version = config_.serverVersion;
  tc.algorithms = config_.algorithms;
  tc.rekey = config_.rekey;
  tc.hostKeys = config_.hostKeys;
  auto t = Transport::handshake(std::move(stream), std::move(tc));
  if (!t) return handshakeFailed(t.error());
  auto a = authenticateServer(**t, config_.auth);
  // Unlike a failed handshake, this leaves a transport to close.
  if (!a) {
    (*t)->close();
    return handshakeFailed(a.error());
  }
  // Server is a friend; make_shared couldn't reach the private constructor.
  return std::shared_ptr<ServerConn>(new ServerConn(std::move(*t), config_.mux, std::move(*a)));
}

}  // namespace ssh
