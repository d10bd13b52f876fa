// The HTTP CONNECT tunnel through a proxy, on the dial's socket. Internal to the WebSocket
// client (Asio types).
#pragma once

#include <string>

#include "base/error.h"
#include "transport/url.h"
#include "transport/ws_asio.h"

namespace transport::ws {

// Asks the HTTP proxy `proxy` for a tunnel to `target` (host:port) over `sock`, with Basic
// credentials when the proxy URL carries them.
base::Error proxyConnect(Driver& drv, tcp::socket& sock, const URL& proxy,
                         const std::string& target);

}  // namespace transport::ws
