// An open Beast WebSocket and what runs it, handed from the dial to the stream. Internal to
// the WebSocket client: only its .cpp files include this (it pulls in Beast).
#pragma once

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "transport/conn.h"
#include "transport/ws_asio.h"
#include "transport/ws_tls.h"

namespace transport::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using PlainStream = tcp::socket;

// How long our closing handshake may wait for the peer before the socket is simply closed.
inline constexpr auto kCloseLimit = std::chrono::seconds(3);

// Everything one WebSocket runs on. Members are destroyed in reverse order: the stream before
// the TLS settings and the I/O context it uses.
template <class Next>
struct WsIo {
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  std::optional<websocket::stream<Next>> ws;
};

// The stream (see websocket.h) over an opened WebSocket; it takes over `io` and runs its I/O
// on a thread of its own.
std::unique_ptr<Conn> newStream(std::unique_ptr<WsIo<PlainStream>> io);
std::unique_ptr<Conn> newStream(std::unique_ptr<WsIo<TlsStream>> io);

}  // namespace transport::ws
