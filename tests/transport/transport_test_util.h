// Small helpers shared by the transport tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/stream.h"

namespace transport::testing {

// Sets (or with std::nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Bytes that differ from position to position, so that a lost or reordered chunk shows.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

inline base::Error writeText(ssh::Stream& s, const std::string& data) {
  return s.write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

// Reads exactly `n` bytes in reads of at most `chunk` bytes; fewer on end of stream or error.
inline std::string readExactly(ssh::Stream& s, size_t n, size_t chunk = 65536) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  while (out.size() < n) {
    size_t want = std::min(chunk, n - out.size());
    auto r = s.read({buf.data(), want});
    if (!r.ok() || *r == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  return out;
}

}  // namespace transport::testing
