/*
 * Sets up TLS for a client connection in three steps: a context that demands a verified peer,
 * per-stream checks that tie the certificate to the host, and the wording of a failed handshake.
 * prepareTls must run before the handshake, because the checks it stores are applied during it.
 */
#include "transport/ws_tls.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/hostport.h"
#include "base/text.h"
#include "transport/trust_roots.h"

namespace transport::ws {

std::unique_ptr<ssl::context> makeTlsContext(base::Error& err) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (base::Error roots = loadTrustedRoots(tls->native_handle())) {
    err = base::Error::Wrap(fmt::format("tls: loading trusted roots: {}", roots.message()), roots);
    return nullptr;
  }
  tls->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  return tls;
}

base::Error prepareTls(TlsStream& s, const std::string& host) {
  SSL* ssl = s.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok;
  // An address is matched against the certificate's IP entries and gets no SNI, which carries DNS
  // names only.
  if (base::isIPAddress(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) &&
         SSL_set_tlsext_host_name(ssl, const_cast<char*>(host.c_str()));
  }
  if (ok != 1)
    return base::Error::New(fmt::format("tls: cannot check the name {}", base::quote(host)));
  return base::Error();
}

base::Error tlsFailure(const Driver& drv, TlsStream& s, error_code ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // X509_V_OK here means the handshake failed for another reason, so the driver's general text
    // is used.
    long v = SSL_get_verify_result(s.native_handle());
    if (v != X509_V_OK) {
      return base::Error::New(
          fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v)));
    }
  }
  return drv.failure(ec, "tls handshake");
}

}  // namespace transport::ws
