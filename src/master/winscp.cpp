#include "master/winscp.h"

#include <fmt/format.h>

#include <string_view>

namespace master {

std::string WinSCPHostKey(const ssh::PublicKey& key) {
  constexpr std::string_view kPrefix = "SHA256:";
  std::string digest = ssh::fingerprintSHA256(key);
  if (digest.starts_with(kPrefix)) digest.erase(0, kPrefix.size());
  return fmt::format("{} {} {}", key.type(), key.type() == "ssh-ed25519" ? 255 : 0, digest);
}

std::string WinSCPCommandLine(const std::string& program, const std::string& session,
                              const ssh::PublicKey& hostKey) {
  // The session address carries the one-time password: the line is built at its final size,
  // so no growing buffer leaves a copy behind; the caller wipes the result.
  const std::string key = WinSCPHostKey(hostKey);
  constexpr std::string_view kOpen = "\"", kMiddle = "\" \"", kHostKey = "\" /hostkey=\"",
                             kEnd = "\" /ini=nul";
  std::string line;
  line.reserve(kOpen.size() + program.size() + kMiddle.size() + session.size() + kHostKey.size() +
               key.size() + kEnd.size());
  line.append(kOpen).append(program).append(kMiddle).append(session).append(kHostKey);
  line.append(key).append(kEnd);
  return line;
}

}  // namespace master
