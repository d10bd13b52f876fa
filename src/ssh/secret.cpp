/*
 * Implements the wipe with OpenSSL, so secret.h needs no OpenSSL header.
 */
#include "ssh/secret.h"

#include <openssl/crypto.h>

namespace ssh {

void wipeMemory(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace ssh
