#include "cmd/master/winscp_command.h"
#include "master/winscp.h"

namespace cmd {

// On Windows the password stays in the session address, as WinSCP reads it there; another
// user's process cannot read this process's command line.
ChildSpec winscpCommand(const std::string& program, const std::string& session,
                        const ssh::PublicKey& hostKey) {
  ChildSpec launch;
  launch.program = program;
  launch.windowsCommandLine = master::WinSCPCommandLine(program, session, hostKey);
  return launch;
}

}  // namespace cmd
