/*
 * Adds OpenSSL's default verify locations to a context and turns a failure into an error with
 * OpenSSL's reason.
 */
#include <openssl/err.h>

#include "transport/trust_roots.h"

namespace transport {

base::Error loadTrustedRoots(SSL_CTX* ctx) {
  // Older queue entries would otherwise be read first by ERR_get_error().
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return base::Error();
  const char* why = ERR_reason_error_string(ERR_get_error());
  return base::Error::New(why ? why : "no trusted roots");
}

}  // namespace transport
