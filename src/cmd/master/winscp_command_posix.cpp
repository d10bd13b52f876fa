#include <fmt/format.h>

#include "cmd/master/winscp_command.h"
#include "master/winscp.h"

namespace cmd {

ChildSpec winscpCommand(const std::string& program, const std::string& session,
                        const ssh::PublicKey& hostKey) {
  ChildSpec launch;
  launch.program = program;
  // scheme://user:password@host:port → scheme://user@host:port and the password apart.
  // Both parts are copied straight from views of `session` into strings of their final size:
  // no temporary holds the password, and the one copy in the environment entry is the
  // caller's to wipe.
  const std::string_view whole = session;
  std::string address(whole);
  const size_t userStart = whole.find("://");
  const size_t at = whole.rfind('@');
  if (userStart != std::string_view::npos && at != std::string_view::npos && at > userStart) {
    const size_t colon = whole.find(':', userStart + 3);
    if (colon != std::string_view::npos && colon < at) {
      address.assign(whole.substr(0, colon)).append(whole.substr(at));
      std::string password;
      password.reserve(at - colon - 1);
      password.append(whole.substr(colon + 1, at - colon - 1));
      launch.env.emplace_back(kSFTPPasswordVariable, std::move(password));
    }
  }
  launch.args = {address, fmt::format("/hostkey={}", master::WinSCPHostKey(hostKey)), "/ini=nul"};
  return launch;
}

}  // namespace cmd
