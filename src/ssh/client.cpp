/*
 * Builds an authenticated client connection from a byte stream: the transport handshake runs
 * first, user authentication runs over it, and only then does a Client take over the transport.
 */
#include "ssh/client.h"

namespace ssh {

base::Result<std::shared_ptr<Client>> Client::connect(std::shared_ptr<Stream> stream,
                                                      ClientConfig config) {
  TransportConfig tc;
  tc.isClient = true;
  tc.version = config.clientVersion;
  tc.algorithms = config.algorithms;
  tc.rekey = config.rekey;
  tc.hostKeyCallback = config.hostKeyCallback;
  auto t = Transport::handshake(std::move(stream), std::move(tc));
  if (!t) return handshakeFailed(t.error());
  ClientAuthConfig ac{config.user, std::move(config.auth), std::move(config.banner)};
  // `stream` has been moved away, so a failed authentication is cleaned up through the transport.
  if (base::Error err = authenticateClient(**t, ac)) {
    (*t)->close();
    return handshakeFailed(err);
  }
  return std::shared_ptr<Client>(new Client(std::move(*t), std::move(config.mux)));
}

}  // namespace ssh
