// The certificates a wss:// relay may chain to. trust_roots_posix.cpp takes OpenSSL's
// default locations; trust_roots_windows.cpp takes the Windows "ROOT" certificate store, since
// OpenSSL on Windows knows no system store. On both, SSL_CERT_FILE and SSL_CERT_DIR name the
// roots instead when set.
#pragma once

#include <openssl/ssl.h>

#include "base/error.h"

namespace transport {

// Adds the trusted roots to `ctx`'s certificate store; the error's text says what failed.
base::Error loadTrustedRoots(SSL_CTX* ctx);

}  // namespace transport
