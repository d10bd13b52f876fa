// ecdh-sha2-nistp256/384/521 (RFC 5656 section 4): ephemeral ECDH on the NIST prime curves with
// uncompressed points; K is the x coordinate of the shared point.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "ssh/kex_internal.h"

namespace ssh::kexdetail {
namespace {

// Runs ECDH on a curve picked by method name. newEcdh generates the key pair and stores its
// encoded public point in an EcdhKex. When the peer's point arrives, sharedSecret checks its form,
// importPeerPoint turns it into a validated OpenSSL key, and the derived x coordinate is returned
// as an mpint. The table's field size drives the length checks, so it has to match the named
// group.
struct Curve {
  std::string_view kexName;
  const char* group;
  // The field size in bytes, rounded up: P-521 needs 66, since 521 / 8 is a little over 65. Its
  // encoded point then takes 1 + 2 * 66 = 133 bytes.
  size_t fieldBytes;
  HashAlg hash;
};

const Curve kCurves[] = {
    {"ecdh-sha2-nistp256", "P-256", 32, HashAlg::Sha256},
    {"ecdh-sha2-nistp384", "P-384", 48, HashAlg::Sha384},
    {"ecdh-sha2-nistp521", "P-521", 66, HashAlg::Sha512},
};

// The peer's point as a public key, after full validation (on the curve, not the point at
// infinity, right order).
EVP_PKEY* importPeerPoint(const Curve& c, std::span<const uint8_t> point) {
  // The constructors take non-const pointers, hence the casts; the array only points at the
  // caller's bytes, which must stay alive until EVP_PKEY_fromdata has run. A length of 0 makes
  // OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(c.group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (ok) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    ok = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
  }
  if (!ok) {
    // key is still null if the import failed, and EVP_PKEY_free accepts that.
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

class EcdhKex final : public KexMethod {
 public:
  EcdhKex(const Curve& c, EVP_PKEY* key, Bytes pub) : curve_(c), key_(key), pub_(std::move(pub)) {}
  ~EcdhKex() override { EVP_PKEY_free(key_); }
  EcdhKex(const EcdhKex&) = delete;
  EcdhKex& operator=(const EcdhKex&) = delete;

  std::string_view name() const override { return curve_.kexName; }
  HashAlg hash() const override { return curve_.hash; }
  PublicEncoding publicEncoding() const override { return PublicEncoding::String; }
  const Bytes& ourPublic() const override { return pub_; }

  base::Result<SecretBytes> sharedSecret(std::span<const uint8_t> peer) override {
    // Only the uncompressed form 04 || x || y is allowed (RFC 5656 section 4).
    if (peer.size() != 1 + 2 * curve_.fieldBytes || peer[0] != 0x04) {
      return base::Error::New("ssh: invalid ECDH public key encoding");
    }
    EVP_PKEY* peerKey = importPeerPoint(curve_, peer);
    if (!peerKey) {
      ERR_clear_error();
      return base::Error::New("ssh: invalid ECDH public key: not a valid point on the curve");
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    SecretBytes x(curve_.fieldBytes);
    size_t len = x.size();
    // OpenSSL writes x at the full field width, leading zeros included, so a result of another
    // length counts as a failure.
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peerKey) == 1 &&
              EVP_PKEY_derive(ctx, x.data(), &len) == 1 && len == curve_.fieldBytes;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peerKey);
    if (!ok) return cryptoError("ECDH key agreement");
    return mpintSecret(x);
  }

 private:
  const Curve& curve_;
  EVP_PKEY* key_;
  Bytes pub_;
};

}  // namespace

base::Result<std::unique_ptr<KexMethod>> newEcdh(std::string_view name) {
  for (const auto& c : kCurves) {
    if (c.kexName != name) continue;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.group);
    if (!key) return cryptoError("ECDH key generation");
    unsigned char* encoded = nullptr;
    size_t len = EVP_PKEY_get1_encoded_public_key(key, &encoded);
    // A failed export returns length 0, so the length test ends the check before encoded is read.
    if (len != 1 + 2 * c.fieldBytes || encoded[0] != 0x04) {
      OPENSSL_free(encoded);
      EVP_PKEY_free(key);
      return cryptoError("ECDH public key export");
    }
    // OpenSSL allocated the encoding for the caller, so it is copied and then released with
    // OPENSSL_free.
    Bytes pub(encoded, encoded + len);
    OPENSSL_free(encoded);
    return std::unique_ptr<KexMethod>(new EcdhKex(c, key, std::move(pub)));
  }
  return base::Error::New("ssh: unknown ECDH curve");
}

}  // namespace ssh::kexdetail
