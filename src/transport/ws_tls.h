// TLS for wss: the client context with the system's roots, the name or address check of the
// relay's certificate, and the texts of failed handshakes. Internal to the WebSocket client
// (Asio types).
#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "transport/ws_asio.h"

namespace transport::ws {

namespace ssl = asio::ssl;
using TlsStream = ssl::stream<tcp::socket>;

// A client context that trusts the system's roots (or those named by SSL_CERT_FILE and
// SSL_CERT_DIR) and speaks TLS 1.2 or later; null with `err` set when the roots do not load.
std::unique_ptr<ssl::context> makeTlsContext(base::Error& err);

// Certificate checks for `host`: its name (with SNI) or its IP address.
base::Error prepareTls(TlsStream& s, const std::string& host);

// Why the handshake on `s` failed with `ec`: the certificate check's verdict when there is one.
base::Error tlsFailure(const Driver& drv, TlsStream& s, error_code ec);

}  // namespace transport::ws
