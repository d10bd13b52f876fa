// The agent's "session" channels: a shell, a command or the sftp subsystem as a child
// process, through a pseudo-terminal when one was requested and through pipes otherwise.
#pragma once

#include <string>

#include "ssh/channel.h"

namespace agent {

struct SessionOptions {
  std::string sftpServer = "/usr/lib/openssh/sftp-server";
};

// Serves the channel's requests until it closes; runs on the caller's thread.
void serveSession(ssh::Channel channel, const SessionOptions& options);

}  // namespace agent
