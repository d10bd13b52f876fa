// host:port splitting with the usual rules (an IPv6 host in square brackets).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct HostPort {
  std::string host;
  std::string port;
};

// Fails with "address X: missing port in address" and the like.
Result<HostPort> splitHostPort(std::string_view hostport);
// Whether `host` is an IPv4 or IPv6 address literal (no zone).
bool isIPAddress(std::string_view host);
// Whether `host` is a loopback address literal: 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool isLoopbackIP(std::string_view host);

}  // namespace base
