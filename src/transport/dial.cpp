/*
 * Picks the way to the relay from the address prefix alone. A WebSocket address is parsed first,
 * so a malformed one fails before the proxy settings are read or a connection is tried.
 */
#include "transport/dial.h"

#include "transport/proxy.h"
#include "transport/tcp.h"
#include "transport/url.h"
#include "transport/websocket.h"

namespace transport {

bool IsURL(std::string_view address) {
  return address.starts_with("wss://") || address.starts_with("ws://");
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address) {
  if (!IsURL(address)) {
    auto c = dialTCP(ctx, "tcp", address);
    if (!c) return c.error();
    return std::unique_ptr<Conn>(std::move(*c));
  }
  auto url = parseURL(address);
  if (!url) return url.error();
  return dialWebSocket(ctx, *url, proxyConfigFromEnvironment());
}

}  // namespace transport
