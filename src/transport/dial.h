// Reaching the relay: a WebSocket for a ws:// or wss:// address, TCP for anything else.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "transport/conn.h"

namespace transport {

// The shape of a relay dial function (Dial is the default one).
using DialFunc =
    std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&, std::string_view)>;

// Whether `address` begins with exactly "wss://" or "ws://" (lower case).
bool IsURL(std::string_view address);

// Opens the byte stream to the relay at `address`. A WebSocket address takes the proxy from
// the environment (see proxy.h); a TCP address (host:port) is dialled with the system's
// resolver and no preferred family, and its errors are the platform's. The context bounds the
// whole dial, including proxy and TLS handshakes; a dial ended by it carries the context's
// error as its cause. The caller owns and closes the returned stream.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address);

}  // namespace transport
