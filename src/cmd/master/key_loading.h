// Loading the operator's private key, with the passphrase asked on the console when needed.
#pragma once

#include <string>

#include "base/error.h"
#include "ssh/keys.h"

namespace cmd {

base::Result<ssh::Signer> loadKey(const std::string& path);

}  // namespace cmd
