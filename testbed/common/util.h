// Small pieces shared by the stand-in relay and agent: event log lines, loopback addresses,
// file reading and copying bytes between two streams.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/hostport.h"
#include "ssh/stream.h"

namespace testbed {

// One line per event on standard error, written with a single write so lines from several
// threads never interleave. Callers never pass secrets.
inline void logLine(std::string_view program, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line =
      fmt::format("{:02}:{:02}:{:02} {}: {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, program, text);
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

// Standard output carries only the "ready" line, which tests wait for.
inline void printReady(const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = ::write(1, line.data(), line.size());
  (void)ignored;
}

// The port of a listening address; only 127.0.0.1 is accepted, since these programs never
// listen beyond loopback.
inline base::Result<uint16_t> loopbackPort(std::string_view addr) {
  auto hp = base::splitHostPort(addr);
  if (!hp) return hp.error();
  if (hp->host != "127.0.0.1") {
    return base::Error::New(fmt::format("address {}: only 127.0.0.1 is allowed", addr));
  }
  unsigned long port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return base::Error::New(fmt::format("address {}: bad port", addr));
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return base::Error::New(fmt::format("address {}: bad port", addr));
  }
  if (hp->port.empty()) return base::Error::New(fmt::format("address {}: bad port", addr));
  return static_cast<uint16_t>(port);
}

inline base::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Path("open", path, errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Error::Path("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Copies `from` into `to` until the end of `from`, then half-closes `to`. Returns whether the
// copy ended cleanly (end of stream rather than an error).
inline bool copyStream(ssh::Stream& from, ssh::Stream& to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.read(buf);
    if (!n) return false;
    if (*n == 0) {
      to.closeWrite();
      return true;
    }
    if (to.write(std::span<const uint8_t>(buf.data(), *n))) return false;
  }
}

// Carries bytes both ways between `a` and `b` until both directions have ended, then closes
// both. An error in one direction closes both at once, which ends the other direction too.
inline void pumpBoth(const std::shared_ptr<ssh::Stream>& a, const std::shared_ptr<ssh::Stream>& b) {
  std::thread back([a, b] {
    if (!copyStream(*b, *a)) {
      a->close();
      b->close();
    }
  });
  if (!copyStream(*a, *b)) {
    a->close();
    b->close();
  }
  back.join();
  a->close();
  b->close();
}

}  // namespace testbed
