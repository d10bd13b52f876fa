// The small URL parser the relay dial needs: scheme://[userinfo@]host[:port][/path][?query],
// for WebSocket addresses (ws, wss) and HTTP proxy addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace transport {

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // as written (percent-encoded), without "@"
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // as written; empty when the URL names none
  std::string hostPart;  // host and ":port" exactly as written in the URL ("[::1]:8080")
  std::string target;    // path and query; "/" when the URL has no path

  // The port, or the scheme's default (80 for ws and http, 443 for wss and https).
  std::string portOrDefault() const;
  // host:port for connecting, with brackets around an IPv6 literal.
  std::string dialAddress() const;
};

// Errors read `parse "RAW": <reason>`.
base::Result<URL> parseURL(std::string_view raw);

}  // namespace transport
