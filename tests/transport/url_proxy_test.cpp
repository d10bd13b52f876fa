// Address classification, URL parsing and proxy selection: pure functions, as tables.
#include <gtest/gtest.h>

#include "transport/dial.h"
#include "transport/proxy.h"
#include "transport/url.h"

namespace transport {
namespace {

TEST(IsURL, OnlyExactLowerCaseSchemes) {
  struct Case {
    const char* address;
    bool url;
  };
  const Case cases[] = {
      {"wss://relay.example/ws", true},
      {"ws://relay.example/ws", true},
      {"ws://", true},
      {"WSS://relay.example/ws", false},
      {"Ws://relay.example", false},
      {"wss:/relay.example", false},
      {"relay.example:22", false},
      {"https://relay.example", false},
      {" wss://relay.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsURL(c.address), c.url) << c.address;
}

TEST(ParseURL, PartsAsWritten) {
  struct Case {
    const char* raw;
    const char* host;
    const char* port;
    const char* hostPart;
    const char* target;
    const char* dial;
  };
  const Case cases[] = {
      {"wss://relay.example/ws", "relay.example", "", "relay.example", "/ws", "relay.example:443"},
      {"ws://relay.example/ws", "relay.example", "", "relay.example", "/ws", "relay.example:80"},
      {"wss://192.0.2.10:443/ws", "192.0.2.10", "443", "192.0.2.10:443", "/ws", "192.0.2.10:443"},
      {"ws://[::1]:8080", "::1", "8080", "[::1]:8080", "/", "[::1]:8080"},
      {"wss://[2001:db8::1]/a?b=c#frag", "2001:db8::1", "", "[2001:db8::1]", "/a?b=c",
       "[2001:db8::1]:443"},
      {"ws://user:pw@host.example:81?x", "host.example", "81", "host.example:81", "/?x",
       "host.example:81"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.raw);
    ASSERT_TRUE(u.ok()) << c.raw << ": " << base::errorText(u.error());
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->port, c.port) << c.raw;
    EXPECT_EQ(u->hostPart, c.hostPart) << c.raw;
    EXPECT_EQ(u->target, c.target) << c.raw;
    EXPECT_EQ(u->dialAddress(), c.dial) << c.raw;
  }
  auto withUser = parseURL("http://al%40x:se%2Fcret@proxy:3128");
  ASSERT_TRUE(withUser.ok());
  EXPECT_EQ(withUser->userinfo, "al%40x:se%2Fcret");
  EXPECT_EQ(withUser->scheme, "http");
}

TEST(ParseURL, Malformed) {
  struct Case {
    const char* raw;
    const char* error;
  };
  const Case cases[] = {
      {"wss://relay.example:44x/ws",
       R"(parse "wss://relay.example:44x/ws": invalid port ":44x" after host)"},
      {"ws://relay.example:70000",
       R"(parse "ws://relay.example:70000": invalid port ":70000" after host)"},
      {"wss://rel ay/ws", R"(parse "wss://rel ay/ws": invalid character " " in host name)"},
      {"wss:///ws", R"(parse "wss:///ws": missing host)"},
      {"wss://[::1/ws", R"(parse "wss://[::1/ws": missing ']' in host)"},
      {"wss://relay\n/ws", R"(parse "wss://relay\n/ws": invalid control character in URL)"},
      {"relay.example", R"(parse "relay.example": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.raw);
    ASSERT_FALSE(u.ok()) << c.raw;
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(ProxyFor, Selection) {
  struct Case {
    const char* name;
    ProxyConfig cfg;
    bool secure;
    const char* host;
    const char* port;
    const char* proxy;  // hostPart of the chosen proxy; empty: direct
  };
  const ProxyConfig both{"http://plain:3128", "http://secure:3129", ""};
  const Case cases[] = {
      {"wss uses HTTPS_PROXY", both, true, "relay.example", "443", "secure:3129"},
      {"ws uses HTTP_PROXY", both, false, "relay.example", "80", "plain:3128"},
      {"no variable, direct", {"", "", ""}, true, "relay.example", "443", ""},
      {"only the other variable", {"http://plain:3128", "", ""}, true, "relay.example", "443", ""},
      {"value without scheme",
       {"", "proxy.example:8080", ""},
       true,
       "relay.example",
       "443",
       "proxy.example:8080"},
      {"localhost never", both, true, "localhost", "443", ""},
      {"LOCALHOST never", both, true, "LocalHost", "443", ""},
      {"127.0.0.1 never", both, true, "127.0.0.1", "443", ""},
      {"other 127/8 never", both, false, "127.3.4.5", "80", ""},
      {"::1 never", both, true, "::1", "443", ""},
      {"a non-loopback address is proxied", both, true, "192.0.2.10", "443", "secure:3129"},
      {"NO_PROXY *", {"", "http://secure:3129", "*"}, true, "relay.example", "443", ""},
      {"NO_PROXY exact name",
       {"", "http://s:1", "other.example, relay.example"},
       true,
       "relay.example",
       "443",
       ""},
      {"NO_PROXY name covers subdomains",
       {"", "http://s:1", "example"},
       true,
       "relay.example",
       "443",
       ""},
      {"NO_PROXY name is not a suffix match",
       {"", "http://s:1", "lay.example"},
       true,
       "relay.example",
       "443",
       "s:1"},
      {"NO_PROXY .domain matches subdomains",
       {"", "http://s:1", ".example"},
       true,
       "relay.example",
       "443",
       ""},
      {"NO_PROXY .domain not the domain itself",
       {"", "http://s:1", ".relay.example"},
       true,
       "relay.example",
       "443",
       "s:1"},
      {"NO_PROXY *.domain", {"", "http://s:1", "*.example"}, true, "relay.example", "443", ""},
      {"NO_PROXY case-insensitive",
       {"", "http://s:1", "RELAY.Example"},
       true,
       "relay.example",
       "443",
       ""},
      {"NO_PROXY with the port",
       {"", "http://s:1", "relay.example:443"},
       true,
       "relay.example",
       "443",
       ""},
      {"NO_PROXY with another port",
       {"", "http://s:1", "relay.example:8443"},
       true,
       "relay.example",
       "443",
       "s:1"},
      {"NO_PROXY IP", {"", "http://s:1", "192.0.2.10"}, true, "192.0.2.10", "443", ""},
      {"NO_PROXY CIDR inside", {"", "http://s:1", "192.0.2.0/24"}, true, "192.0.2.10", "443", ""},
      {"NO_PROXY CIDR outside",
       {"", "http://s:1", "192.0.3.0/24"},
       true,
       "192.0.2.10",
       "443",
       "s:1"},
      {"NO_PROXY IPv6 CIDR", {"", "http://s:1", "2001:db8::/32"}, true, "2001:db8::5", "443", ""},
      {"NO_PROXY IP does not match a name",
       {"", "http://s:1", "192.0.2.10"},
       true,
       "relay.example",
       "443",
       "s:1"},
      {"NO_PROXY empty entries ignored",
       {"", "http://s:1", " , ,"},
       true,
       "relay.example",
       "443",
       "s:1"},
  };
  for (const auto& c : cases) {
    auto p = proxyFor(c.cfg, c.secure, c.host, c.port);
    ASSERT_TRUE(p.ok()) << c.name << ": " << base::errorText(p.error());
    if (std::string(c.proxy).empty()) {
      EXPECT_FALSE(p->has_value()) << c.name;
    } else {
      ASSERT_TRUE(p->has_value()) << c.name;
      EXPECT_EQ((*p)->hostPart, c.proxy) << c.name;
      EXPECT_EQ((*p)->scheme, "http") << c.name;
    }
  }
}

TEST(ProxyFor, BadValueKeepsPasswordOutOfTheError) {
  auto p = proxyFor({"", "http://user:s3cret@proxy:port", ""}, true, "relay.example", "443");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(
      p.error().message(),
      R"(invalid proxy address: parse "http://xxxxx@proxy:port": invalid port ":port" after host)");
}

TEST(ProxyFor, EnvironmentUpperCaseFirst) {
  struct Var {
    const char* name;
    const char* value;
  };
  const Var vars[] = {{"HTTPS_PROXY", "http://upper:1"},
                      {"https_proxy", "http://lower:2"},
                      {"HTTP_PROXY", ""},
                      {"http_proxy", "http://lower:3"},
                      {"NO_PROXY", ""},
                      {"no_proxy", "skip.example"}};
  for (const auto& v : vars) setenv(v.name, v.value, 1);
  ProxyConfig cfg = proxyConfigFromEnvironment();
  for (const auto& v : vars) unsetenv(v.name);
  EXPECT_EQ(cfg.httpsProxy, "http://upper:1");
  EXPECT_EQ(cfg.httpProxy, "http://lower:3");  // an empty upper-case value falls through
  EXPECT_EQ(cfg.noProxy, "skip.example");
}

}  // namespace
}  // namespace transport
