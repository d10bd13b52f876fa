// What the file browser (WinSCP) is told about the private share it connects to: the host key
// in WinSCP's fingerprint form and the exact command line that starts it.
#pragma once

#include <string>

#include "ssh/keys.h"

namespace master {

// "ssh-ed25519 255 <43 Base64 characters>": key type, bit count (255 for Ed25519, 0 for other
// types), and the unpadded Base64 SHA-256 of the key's wire encoding.
std::string WinSCPHostKey(const ssh::PublicKey& key);

// "\"PROGRAM\" \"SESSION\" /hostkey=\"HOSTKEY\" /ini=nul": nothing inside is escaped, so a
// program path with a double quote is not supported.
std::string WinSCPCommandLine(const std::string& program, const std::string& session,
                              const ssh::PublicKey& hostKey);

}  // namespace master
