// Where a redirect of the WebSocket's opening handshake leads.
#pragma once

#include <string_view>

#include "base/error.h"
#include "transport/url.h"

namespace transport::ws {

// Redirects followed in one dial at most.
inline constexpr int kMaxRedirects = 10;

// The next URL after a redirect from `from` to `location`: a path on the same server, or an
// absolute or scheme-relative URL (http and https stand for ws and wss); other schemes fail.
base::Result<URL> redirectTarget(const URL& from, std::string_view location);

}  // namespace transport::ws
