// Trusted roots from the Windows certificate store through the CryptoAPI. Built only for
// Windows.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>

#include "base/path.h"
#include "transport/trust_roots.h"

namespace transport {

base::Error loadTrustedRoots(SSL_CTX* ctx) {
  // An explicit choice of roots wins, as with OpenSSL elsewhere.
  if (!base::getEnv("SSL_CERT_FILE").empty() || !base::getEnv("SSL_CERT_DIR").empty()) {
    ERR_clear_error();
    if (SSL_CTX_set_default_verify_paths(ctx) == 1) return base::Error();
    const char* why = ERR_reason_error_string(ERR_get_error());
    return base::Error::New(why ? why : "no trusted roots");
  }
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return base::Error::New("cannot open the Windows certificate store ROOT (error " +
                            std::to_string(GetLastError()) + ")");
  }
  X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;     // a form OpenSSL cannot read: not usable as a root anyway
    X509_STORE_add_cert(roots, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  CertCloseStore(store, 0);
  ERR_clear_error();
  return base::Error();
}

}  // namespace transport
