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
  return fmt::format("\"{}\" \"{}\" /hostkey=\"{}\" /ini=nul", program, session,
                     WinSCPHostKey(hostKey));
}

}  // namespace master
