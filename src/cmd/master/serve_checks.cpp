/*
 * Accepts a share's listen address only when its host is loopback; a malformed host:port fails
 * first.
 */
#include <fmt/format.h>

#include "base/hostport.h"
#include "cmd/master/commands.h"

namespace cmd {

base::Error checkLoopback(std::string_view listen) {
  auto hp = base::splitHostPort(listen);
  if (!hp) {
    return base::Error::Wrap(fmt::format("serve: -listen: {}", hp.error().message()), hp.error());
  }
  // Matched by exact spelling, since a name is no IP address.
  if (hp->host == "localhost") return base::Error();
  if (!base::isLoopbackIP(hp->host)) {
    return base::Error::New(fmt::format("serve: -listen {} ist keine Loopback-Adresse", listen));
  }
  return base::Error();
}

}  // namespace cmd
