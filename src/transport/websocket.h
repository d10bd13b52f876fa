// The relay's WebSocket transport: an SSH byte stream carried in binary WebSocket messages,
// with the subprotocol "corvane.v1", TLS for wss, and an HTTP CONNECT proxy when the
// environment names one.
//
// The stream (a Conn) sends every write as one binary message and reads the payload of the
// incoming messages in order; a text message is a protocol violation (the read fails and the
// WebSocket is closed with 1003); a close with 1000 or 1001 from the relay reads as the end of
// the stream, any other close as an error, as soon as it arrives (it is answered, and the
// connection ends without waiting for the relay to end TCP; writes fail from then on);
// close() sends a close with 1000. One reader and one writer may work at the same time. The
// stream has no half-close: closeWrite fails. A passed read or write deadline fails the
// blocked call with ErrTimeout and ends the connection, since a WebSocket cannot resume within
// an interrupted frame.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/context.h"
#include "transport/conn.h"
#include "transport/proxy.h"
#include "transport/tcp.h"
#include "transport/url.h"

namespace transport {

// The cause of the dial error when the relay selects no subprotocol or another one.
extern const base::Error ErrNoSubprotocol;  // "relay did not negotiate the corvane.v1 subprotocol"

inline constexpr std::string_view kSubprotocol = "corvane.v1";

struct WebSocketOptions {
  // How TCP connections (to the relay or the proxy) are made, always IPv4 first.
  Dialer dialer;
  // Time limit of the TLS handshake (wss), besides the context's deadline.
  std::chrono::nanoseconds tlsHandshakeLimit = std::chrono::seconds(10);
};

// Opens the WebSocket for `url` (scheme ws or wss), through the proxy that `proxies` selects for
// it. Redirects of the opening handshake are followed (at most 10). The context bounds the whole
// dial but not the stream afterwards. The stream reports the local address Addr("local") and the
// remote address Addr(url.hostPart).
base::Result<std::unique_ptr<Conn>> dialWebSocket(const base::Context& ctx, const URL& url,
                                                  const ProxyConfig& proxies,
                                                  const WebSocketOptions& opts = {});

// The same with the proxy decided by the caller (std::nullopt: direct), for every hop.
base::Result<std::unique_ptr<Conn>> dialWebSocketVia(const base::Context& ctx, const URL& url,
                                                     const std::optional<URL>& proxy,
                                                     const WebSocketOptions& opts = {});

}  // namespace transport
