// Helpers of the tests that put the WAN stand-in between two peers. Header-only.
#pragma once

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "wan/wan_proxy.h"

namespace wantest {

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A proxy on a free loopback port in front of 127.0.0.1:target (0: set later).
inline std::unique_ptr<wan::WanProxy> startProxy(uint16_t target) {
  auto p = wan::WanProxy::start(0, target);
  if (!p) throw std::runtime_error(p.error().message());
  return std::move(*p);
}

}  // namespace wantest
