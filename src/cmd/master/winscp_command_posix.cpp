#include <fmt/format.h>

#include "cmd/master/winscp_command.h"
#include "master/winscp.h"

namespace cmd {

ChildSpec winscpCommand(const std::string& program, const std::string& session,
                        const ssh::PublicKey& hostKey) {
  ChildSpec launch;
  launch.program = program;
  // scheme://user:password@host:port → scheme://user@host:port and the password apart.
  std::string address = session;
  const size_t userStart = session.find("://");
  const size_t at = session.rfind('@');
  if (userStart != std::string::npos && at != std::string::npos && at > userStart) {
    const size_t colon = session.find(':', userStart + 3);
    if (colon != std::string::npos && colon < at) {
      address = session.substr(0, colon) + session.substr(at);
      launch.env.emplace_back(kSFTPPasswordVariable, session.substr(colon + 1, at - colon - 1));
    }
  }
  launch.args = {address, fmt::format("/hostkey={}", master::WinSCPHostKey(hostKey)), "/ini=nul"};
  return launch;
}

}  // namespace cmd
