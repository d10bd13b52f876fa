// The WebSocket dial: each hop of the redirect chain is one attempt (ws_open.cpp) through the
// proxy chosen for it. The Boost code lives in the ws_*.cpp files; this one has none.
#include "transport/websocket.h"

#include <fmt/format.h>

#include <functional>

#include "base/text.h"
#include "transport/addrconn.h"
#include "transport/ws_open.h"
#include "transport/ws_redirect.h"

namespace transport {

const base::Error ErrNoSubprotocol =
    base::Error::New("relay did not negotiate the corvane.v1 subprotocol");

namespace {

using ProxyChoice = std::function<base::Result<std::optional<URL>>(const URL&)>;

// Each pass of the loop returns a stream or an error, or replaces url with the redirect's target
// and goes round again. The same ctx serves every hop, so its deadline covers the whole chain.
base::Result<std::unique_ptr<Conn>> dialFollowing(const base::Context& ctx, const URL& first,
                                                  const ProxyChoice& chooseProxy,
                                                  const WebSocketOptions& opts) {
  // Taken before any redirect: the remote address and the subprotocol error keep naming the host
  // the caller asked for.
  const std::string shownHost = first.hostPart;
  URL url = first;
  for (int hop = 0;; hop++) {
    // fail reads url when it is called, so the message names the hop that failed, and for a bad
    // redirect the URL that sent it.
    auto fail = [&](const base::Error& cause) {
      // The subprotocol error has its own fixed form.
      if (base::is(cause, ErrNoSubprotocol)) return cause;
      return base::Error::Wrap(fmt::format("websocket dial {}://{}{}: {}", url.scheme, url.hostPart,
                                           url.target, cause.message()),
                               cause);
    };
    if (url.scheme != "ws" && url.scheme != "wss") {
      return fail(base::Error::New(fmt::format("unsupported scheme {}", base::quote(url.scheme))));
    }
    // Chosen again for each hop, since a redirect can change the host or go from ws to wss.
    auto proxy = chooseProxy(url);
    if (!proxy) return fail(proxy.error());
    auto attempt = ws::openOnce(ctx, url, *proxy, opts, shownHost);
    if (!attempt) return fail(attempt.error());
    if (attempt->conn) {
      return std::unique_ptr<Conn>(
          std::make_unique<addrConn>(std::move(attempt->conn), Addr("local"), Addr(shownHost)));
    }
    // hop counts from 0: with a limit of 10, the attempt at hop 9 is the tenth, and a redirect
    // from it ends the dial.
    if (hop + 1 >= ws::kMaxRedirects) {
      return fail(base::Error::New(fmt::format("stopped after {} redirects", ws::kMaxRedirects)));
    }
    auto next = ws::redirectTarget(url, *attempt->location);
    if (!next) return fail(next.error());
    url = std::move(*next);
  }
}

// Turns a std::exception thrown during the dial, such as the one from std::thread when no thread
// can be started, into an error result. It covers the calling thread only, not the stream's I/O
// thread.
base::Result<std::unique_ptr<Conn>> guarded(
    const std::function<base::Result<std::unique_ptr<Conn>>()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return base::Error::New(fmt::format("websocket dial: {}", e.what()));
  }
}

}  // namespace

base::Result<std::unique_ptr<Conn>> dialWebSocket(const base::Context& ctx, const URL& url,
                                                  const ProxyConfig& proxies,
                                                  const WebSocketOptions& opts) {
  return guarded([&] {
    return dialFollowing(
        ctx, url,
        [&](const URL& u) {
          return proxyFor(proxies, u.scheme == "wss", u.host, u.portOrDefault());
        },
        opts);
  });
}

base::Result<std::unique_ptr<Conn>> dialWebSocketVia(const base::Context& ctx, const URL& url,
                                                     const std::optional<URL>& proxy,
                                                     const WebSocketOptions& opts) {
  // The chooser ignores its argument, so a redirect to another host or scheme still uses this
  // proxy.
  return guarded([&] {
    return dialFollowing(
        ctx, url, [&](const URL&) { return base::Result<std::optional<URL>>(proxy); }, opts);
  });
}

}  // namespace transport
