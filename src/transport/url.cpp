/*
 * Takes a URL apart into its fields and puts the address to dial back together from them. parseURL
 * first rejects control characters, then cuts off the scheme, the fragment, the target and the
 * userinfo in that order, so that only host and port remain to be split. The first rule broken
 * ends the parse with an error that quotes the whole input. A default port is never stored:
 * portOrDefault works it out from the scheme, and dialAddress relies on it.
 */
#include "transport/url.h"

#include <fmt/format.h>

#include <cctype>

#include "base/text.h"

namespace transport {

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

std::string URL::portOrDefault() const {
  if (!port.empty()) return port;
  return scheme == "wss" || scheme == "https" ? "443" : "80";
}

std::string URL::dialAddress() const {
  // Only the bracketed branch of parseURL lets a colon into host, so a colon here marks a host
  // that needs its brackets back: "::1" with port 8080 gives "[::1]:8080".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, portOrDefault());
  return fmt::format("{}:{}", host, portOrDefault());
}

base::Result<URL> parseURL(std::string_view raw) {
  auto fail = [&](std::string_view why) {
    return base::Error::New(fmt::format("parse {}: {}", base::quote(raw), why));
  };
  for (char c : raw) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // count as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  URL u;
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  for (size_t i = 0; i < colon; i++) {
    if (!isSchemeChar(raw[i], i == 0))
      return fail("first path segment in URL cannot contain colon");
  }
  for (size_t i = 0; i < colon; i++) {
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i])));
  }
  std::string_view rest = raw.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("missing \"//\" after the scheme");
  rest.remove_prefix(2);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target[0] == '?') u.target.insert(0, "/");
  // The last "@" is the separator, so "a@b@h" gives the userinfo "a@b" and the host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  u.hostPart = std::string(authority);
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return fail(fmt::format("invalid port {} after host", base::quote(after)));
      hasPort = true;
      portText = after.substr(1);
    }
    for (char c : u.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%' &&
          !isHostChar(c)) {
        return fail(
            fmt::format("invalid character {} in host name", base::quote(std::string(1, c))));
      }
    }
  } else {
    // Without brackets the last colon starts the port, so "::1:80" leaves "::1" as the host and
    // the loop below rejects its colon.
    size_t pc = authority.rfind(':');
    u.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(pc + 1);
    }
    for (char c : u.host) {
      if (!isHostChar(c)) {
        return fail(
            fmt::format("invalid character {} in host name", base::quote(std::string(1, c))));
      }
    }
  }
  if (hasPort) {
    for (char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail(
            fmt::format("invalid port {} after host", base::quote(fmt::format(":{}", portText))));
      }
    }
    // "h:" passes with an empty port, which then counts as none named.
    u.port = std::string(portText);
  }
  if (u.host.empty()) return fail("missing host");
  // The digits were checked above and the length test comes first, so stoul sees five digits at
  // most and cannot throw: "65536" fails by value, "000080" by length.
  if (!u.port.empty() && (u.port.size() > 5 || std::stoul(u.port) > 65535)) {
    return fail(fmt::format("invalid port {} after host", base::quote(fmt::format(":{}", u.port))));
  }
  return u;
}

}  // namespace transport
