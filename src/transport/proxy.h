// Choice of the HTTP proxy for the WebSocket handshake, by the usual environment rules:
// HTTPS_PROXY for wss, HTTP_PROXY for ws (upper case first, then lower case), exceptions in
// NO_PROXY, and never a proxy for localhost or a loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/url.h"

namespace transport {

struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

// Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy.
ProxyConfig proxyConfigFromEnvironment();

// The proxy for a connection to host:port (`secure`: a wss URL), or std::nullopt to go direct.
// A proxy value without a scheme means http://. An unparsable value is an error.
//
// NO_PROXY is a comma-separated list of: "*" (everything), an IP address or CIDR block, a host
// name that matches itself and its subdomains ("example.com"), a suffix that matches only
// subdomains (".example.com" or "*.example.com"); names and addresses may carry ":port" to
// match only that port.
base::Result<std::optional<URL>> proxyFor(const ProxyConfig& cfg, bool secure,
                                          std::string_view host, std::string_view port);

}  // namespace transport
