/*
 * Builds the next hop's URL either by swapping the target in a copy of the current one or by
 * parsing the location anew.
 */
#include "transport/ws_redirect.h"

#include <fmt/format.h>

#include <string>

#include "base/text.h"

namespace transport::ws {

base::Result<URL> redirectTarget(const URL& from, std::string_view location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    URL u = from;
    u.target = std::string(location);
    return u;
  }
  std::string abs(location);
  if (location.starts_with("//")) abs = from.scheme + ":" + abs;
  auto u = parseURL(abs);
  if (!u) return u.error();
  if (u->scheme == "http") u->scheme = "ws";
  if (u->scheme == "https") u->scheme = "wss";
  if (u->scheme != "ws" && u->scheme != "wss") {
    return base::Error::New(
        fmt::format("redirect to unsupported scheme {}", base::quote(u->scheme)));
  }
  return u;
}

}  // namespace transport::ws
