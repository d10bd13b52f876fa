// The prepared (not yet started) file browser process.
#pragma once

#include <string>
#include <string_view>

#include "cmd/master/child_process.h"
#include "ssh/keys.h"

namespace cmd {

// The environment variable that carries the one-time password where the session address in
// the arguments would show it to every local user (POSIX).
inline constexpr std::string_view kSFTPPasswordVariable = "CORVANE_SFTP_PASSWORD";

// WinSCP for `session` ("sftp://USER:PASSWORD@HOST:PORT") checking `hostKey`. On Windows the
// command line is exactly WinSCPCommandLine. On POSIX the program gets the same arguments
// without a shell, except that the password leaves the address and travels in
// kSFTPPasswordVariable, which only the operator's account can read.
ChildSpec winscpCommand(const std::string& program, const std::string& session,
                        const ssh::PublicKey& hostKey);

}  // namespace cmd
