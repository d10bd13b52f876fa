/*
 * Brings one connection from a TCP dial to an open WebSocket, or to the address a redirect names.
 * open takes the steps in sequence on the calling thread: proxy tunnel, TLS, upgrade request,
 * subprotocol check. Its Driver closes the socket in use when the context ends. The code is
 * compiled once for plain TCP and once for TLS, and openOnce picks by the scheme; attempt wraps
 * the finished WebSocket in a Conn, which hides that choice from the caller.
 */
#include "transport/ws_open.h"

#include <fmt/format.h>

#include <boost/beast/http.hpp>
#include <type_traits>

#include "base/text.h"
#include "transport/tcp.h"
#include "transport/ws_stream.h"
#include "transport/ws_tunnel.h"

namespace transport::ws {

namespace {

namespace http = beast::http;

// What the opening gives: an open WebSocket, or where the relay redirects to.
template <class Next>
struct Opened {
  std::unique_ptr<WsIo<Next>> io;
  std::optional<std::string> location;
};

template <class Next>
base::Result<Opened<Next>> open(const base::Context& ctx, const URL& url,
                                const std::optional<URL>& proxy, const WebSocketOptions& opts,
                                const std::string& shownHost) {
  constexpr bool kTls = std::is_same_v<Next, TlsStream>;
  // Declared before drv so that it outlives it on an early return: the Driver's destructor still
  // runs the I/O context.
  auto io = std::make_unique<WsIo<Next>>();
  Driver drv(io->ioc, ctx);

  auto conn =
      dialPreferIPv4(ctx, "tcp", proxy ? proxy->dialAddress() : url.dialAddress(), opts.dialer);
  if (!conn) return conn.error();
  tcp::socket sock(io->ioc);
  bool v6 = (*conn)->remoteAddr().text.starts_with("[");
  error_code ec;
  sock.assign(v6 ? tcp::v6() : tcp::v4(), (*conn)->release(), ec);
  if (ec) return base::Error::New(fmt::format("socket: {}", ec.message()));
  drv.abort = [&] {
    error_code ignored;
    sock.close(ignored);
  };
  if (proxy) {
    if (base::Error err = proxyConnect(drv, sock, *proxy, url.dialAddress())) return err;
  }

  if constexpr (kTls) {
    base::Error err;
    io->tls = makeTlsContext(err);
    if (!io->tls) return err;
    io->ws.emplace(std::move(sock), *io->tls);
    if (base::Error e = prepareTls(io->ws->next_layer(), url.host)) return e;
  } else {
    io->ws.emplace(std::move(sock));
  }
  websocket::stream<Next>& ws = *io->ws;
  // sock was moved into ws and closing it would no longer reach the connection, so abort is
  // pointed at the new owner before the next drv.run.
  drv.abort = [&] {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  };
  if constexpr (kTls) {
    ec = drv.run(
        [&](auto h) { ws.next_layer().async_handshake(ssl::stream_base::client, std::move(h)); },
        opts.tlsHandshakeLimit);
    if (ec) return tlsFailure(drv, ws.next_layer(), ec);
  }

  // Must be set before the handshake, because Beast calls the decorator while it builds the
  // upgrade request.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, std::string(kSubprotocol));
  }));
  ws.read_message_max(0);  // no limit: the SSH layer bounds its packets itself
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  ws.binary(true);
  websocket::response_type res;
  ec = drv.run([&](auto h) { ws.async_handshake(res, url.hostPart, url.target, std::move(h)); });
  // The server answered in HTTP but not with status 101, and res holds that answer. A redirect
  // status with no Location falls through to the error.
  if (ec == websocket::error::upgrade_declined) {
    unsigned status = res.result_int();
    auto location = res[http::field::location];
    if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !location.empty()) {
      // io stays behind and is destroyed on return, which closes this connection; the next hop
      // dials its own.
      return Opened<Next>{nullptr, std::string(location)};
    }
    return base::Error::New(fmt::format("handshake: unexpected HTTP status {} {}", status,
                                        base::quote(std::string(res.reason()))));
  }
  if (ec) return drv.failure(ec, "handshake");

  // Set only now so that kCloseLimit does not cut the opening handshake short, and before the
  // async_close below, which it has to bound.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseLimit;  // bounds closing handshakes from now on
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);

  // A missing header reads as empty text and so fails the comparison like a wrong name.
  auto selected = res[http::field::sec_websocket_protocol];
  if (std::string_view(selected.data(), selected.size()) != kSubprotocol) {
    drv.run([&](auto h) {
      ws.async_close(websocket::close_reason(websocket::close_code::protocol_error,
                                             "subprotocol not negotiated"),
                     std::move(h));
    });
    // Wrapping keeps ErrNoSubprotocol findable as the cause, by which dialFollowing passes this
    // error on without its own prefix.
    return base::Error::Wrap(
        fmt::format("dial websocket {}: {}", shownHost, ErrNoSubprotocol.message()),
        ErrNoSubprotocol);
  }
  // Only the pointer moves; the I/O context that drv still refers to stays at its address.
  return Opened<Next>{std::move(io), std::nullopt};
}

// The stream starts its I/O thread only here, after the dial's driver has let go of the I/O
// context.
template <class Next>
base::Result<Attempt> attempt(const base::Context& ctx, const URL& url,
                              const std::optional<URL>& proxy, const WebSocketOptions& opts,
                              const std::string& shownHost) {
  auto o = open<Next>(ctx, url, proxy, opts, shownHost);
  if (!o) return o.error();
  if (!o->io) return Attempt{nullptr, std::move(o->location)};
  return Attempt{newStream(std::move(o->io)), std::nullopt};
}

}  // namespace

base::Result<Attempt> openOnce(const base::Context& ctx, const URL& url,
                               const std::optional<URL>& proxy, const WebSocketOptions& opts,
                               const std::string& shownHost) {
  if (url.scheme == "wss") return attempt<TlsStream>(ctx, url, proxy, opts, shownHost);
  return attempt<PlainStream>(ctx, url, proxy, opts, shownHost);
}

}  // namespace transport::ws
