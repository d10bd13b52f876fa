// One attempt at opening the relay's WebSocket: TCP (through the proxy's tunnel when there is
// one), TLS for wss, the opening handshake with the subprotocol. Redirects are the caller's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "transport/conn.h"
#include "transport/url.h"
#include "transport/websocket.h"

namespace transport::ws {

// An open stream, or where the relay redirects to.
struct Attempt {
  std::unique_ptr<Conn> conn;
  std::optional<std::string> location;
};

// Opens `url` (ws or wss) through `proxy` (std::nullopt: direct). `shownHost` is the host part
// of the URL the caller dialled, for the subprotocol error.
base::Result<Attempt> openOnce(const base::Context& ctx, const URL& url,
                               const std::optional<URL>& proxy, const WebSocketOptions& opts,
                               const std::string& shownHost);

}  // namespace transport::ws
