// Sends one command to the stand-in relay's control socket and returns its answer line.
#pragma once

#include <chrono>
#include <string>

#include "ssh/socket_stream.h"
#include "ssh/wire.h"

namespace testsupport {

inline std::string relayControl(uint16_t port, const std::string& line) {
  auto s = ssh::dialTCP("127.0.0.1", port, std::chrono::seconds(5));
  if (!s) return "dial: " + s.error().message();
  std::string msg = line + "\n";
  if ((*s)->write(ssh::asBytes(msg))) return "write failed";
  std::string answer;
  uint8_t buf[256];
  while (answer.find('\n') == std::string::npos) {
    auto n = (*s)->read(buf);
    if (!n || *n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  return answer.substr(0, answer.find('\n'));
}

}  // namespace testsupport
