/*
 * Decides whether a connection goes through an HTTP proxy and, if so, which one. The environment
 * is read once into a ProxyConfig, and proxyFor() works from that copy alone. It picks the value
 * for the scheme, lets local hosts and NO_PROXY entries go direct, and parses the proxy address
 * last. A malformed proxy value therefore gives no error for an exempt host. Host and entries are
 * put in lower case first, since the matching below is case-sensitive.
 */
#include "transport/proxy.h"

#include <fmt/format.h>
#include "base/net_sys.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/hostport.h"
#include "base/text.h"

namespace transport {

namespace {

// A variable that is set but empty counts as unset here, so the lower-case name is then tried.
std::string envFirst(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower)) return v;
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IP address as 16 bytes (IPv4 in its IPv4-mapped IPv6 form), so both families compare alike.
struct IP {
  unsigned char b[16] = {};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b) == 1) return ip;
  return std::nullopt;
}

// Compares the first `bits` bits, whole bytes first and then a masked one. With 108 bits, 13 bytes
// must be equal and the 14th is compared under 0xf0. Zero bits match everything.
bool samePrefix(const IP& a, const IP& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.b[i] & mask) != (b.b[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry exempts host:port (host in lower case).
bool exempts(std::string_view entry, const std::string& host, std::optional<IP> hostIP,
             std::string_view port) {
  // An entry with a slash is handled as an address block and nothing else; a malformed one exempts
  // no host.
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(entry.substr(0, slash));
    std::string_view bitsText = entry.substr(slash + 1);
    // At most three digits keep std::stoi within range.
    if (!net || !hostIP || bitsText.empty() || bitsText.size() > 3) return false;
    for (char c : bitsText) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    int bits = std::stoi(std::string(bitsText));
    int max = net->v4 ? 32 : 128;
    if (bits > max) return false;
    return samePrefix(*net, *hostIP, bits + (net->v4 ? 96 : 0));
  }
  std::string entryHost(entry);
  std::string entryPort;
  // If the split fails, the entire entry stands as the host and the port stays empty.
  if (auto hp = base::splitHostPort(entry)) {
    entryHost = hp->host;
    entryPort = hp->port;
  }
  // An entry without a port applies to every port.
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto ip = parseIP(entryHost)) {
    return hostIP && std::memcmp(ip->b, hostIP->b, 16) == 0;
  }
  if (entryHost.empty()) return false;  // malformed entry
  // "*.example.com" becomes ".example.com" and shares the suffix rule below.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  if (entryHost[0] == '.') {
    // The host must be longer than the suffix, so there is at least one character before the dot.
    return host.size() > entryHost.size() && host.ends_with(entryHost);
  }
  // The added dot keeps whole labels together: "example.com" covers "api.example.com" but not
  // "badexample.com".
  return host == entryHost || host.ends_with("." + entryHost);
}

// `value` with the user information of its authority replaced by "xxxxx".
std::string redactUserinfo(const std::string& value) {
  size_t start = value.find("://");
  if (start == std::string::npos) return value;
  start += 3;
  size_t end = value.find_first_of("/?#", start);
  size_t at = value.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return value;
  return value.substr(0, start) + "xxxxx" + value.substr(at);
}

}  // namespace

ProxyConfig proxyConfigFromEnvironment() {
  return ProxyConfig{envFirst("HTTP_PROXY", "http_proxy"), envFirst("HTTPS_PROXY", "https_proxy"),
                     envFirst("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<URL>> proxyFor(const ProxyConfig& cfg, bool secure,
                                          std::string_view rawHost, std::string_view port) {
  std::string value(trim(secure ? cfg.httpsProxy : cfg.httpProxy));
  if (value.empty()) return std::optional<URL>();
  std::string host = lower(rawHost);
  // A fully qualified "example.com." must match entries written without the final dot.
  if (host.ends_with('.')) host.pop_back();
  std::optional<IP> hostIP = parseIP(host);
  if (host == "localhost") return std::optional<URL>();
  if (hostIP) {
    static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool loop = hostIP->v4 ? hostIP->b[12] == 127 : std::memcmp(hostIP->b, loopback6, 16) == 0;
    if (loop) return std::optional<URL>();
  }
  std::string_view rest = cfg.noProxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // When no comma is left, the substr() up to npos takes the rest of the list as the last entry.
    std::string entry = lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return std::optional<URL>();
    if (exempts(entry, host, hostIP, port)) return std::optional<URL>();
  }
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto u = parseURL(value);
  if (!u) {
    // The value may hold the proxy's password: report the reason from a copy without it.
    auto shown = parseURL(redactUserinfo(value));
    // If the redacted copy parses, the fault lay in the user information, so a general text is
    // given instead of the parser's message.
    std::string why = shown ? std::string("malformed URL") : shown.error().message();
    return base::Error::New(fmt::format("invalid proxy address: {}", why));
  }
  return std::optional<URL>(std::move(*u));
}

}  // namespace transport
