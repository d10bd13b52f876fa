/*
 * Splits a host:port string into its two parts and tests whether a host is an IP literal.
 * Splitting works on the text alone: nothing is resolved, and the port is not checked to be a
 * number. The two address tests leave parsing to inet_pton, so a name such as localhost is neither
 * an address nor loopback here.
 */
#include "base/hostport.h"

#include "base/net_sys.h"

#include <cstring>

namespace base {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  std::string message = "address ";
  message.append(addr).append(": ").append(why);
  return Error::New(std::move(message));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view hostport) {
  const std::string_view missingPort = "missing port in address";
  const std::string_view tooManyColons = "too many colons in address";
  HostPort out;
  // The last colon starts the port: in [::1]:80 it is at index 5.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, missingPort);
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, missingPort);
    // The closing bracket must touch that last colon. [::1]:80:90 has a colon at 5 but its last
    // one at 8, so it has too many.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return addrError(hostport, tooManyColons);
      return addrError(hostport, missingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return addrError(hostport, tooManyColons);
  }
  // j and k step past the brackets accepted above; without them both are 0 and the whole string is
  // searched.
  if (hostport.find('[', j) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  // Nothing after the colon is accepted: "host:" gives an empty port.
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

bool isIPAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool isLoopbackIP(std::string_view host) {
  std::string h(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, loopback, 16) == 0) return true;
  static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(v6, mappedPrefix, 12) == 0 && v6[12] == 127;
}

}  // namespace base
