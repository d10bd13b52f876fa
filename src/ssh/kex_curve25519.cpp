// curve25519-sha256 and curve25519-sha256@libssh.org (RFC 8731).
#include <openssl/err.h>
#include <openssl/evp.h>

#include "ssh/kex_internal.h"

namespace ssh::kexdetail {
namespace {

constexpr size_t kX25519Size = 32;

class Curve25519Kex final : public KexMethod {
 public:
  Curve25519Kex(std::string_view name, EVP_PKEY* key, Bytes pub)
      : name_(name), key_(key), pub_(std::move(pub)) {}
  ~Curve25519Kex() override { EVP_PKEY_free(key_); }
  Curve25519Kex(const Curve25519Kex&) = delete;
  Curve25519Kex& operator=(const Curve25519Kex&) = delete;

  std::string_view name() const override { return name_; }
  HashAlg hash() const override { return HashAlg::Sha256; }
  PublicEncoding publicEncoding() const override { return PublicEncoding::String; }
  const Bytes& ourPublic() const override { return pub_; }

  base::Result<SecretBytes> sharedSecret(std::span<const uint8_t> peer) override {
    if (peer.size() != kX25519Size) {
      return base::Error::New("ssh: invalid curve25519 public key length");
    }
    EVP_PKEY* peerKey =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    if (!peerKey) return cryptoError("curve25519 peer key import");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    SecretBytes x(kX25519Size);
    size_t len = x.size();
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peerKey) == 1 &&
              EVP_PKEY_derive(ctx, x.data(), &len) == 1 && len == kX25519Size;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peerKey);
    // A low-order peer point gives the all-zero result, which would make K predictable
    // (RFC 7748 section 6.1). OpenSSL refuses it in the derive already; check regardless.
    uint8_t acc = 0;
    for (size_t i = 0; i < x.size(); ++i) acc |= x[i];
    if (!ok || acc == 0) {
      ERR_clear_error();
      return base::Error::New(
          "ssh: curve25519 key agreement refused: low-order or invalid peer key");
    }
    return mpintSecret(x);
  }

 private:
  std::string name_;
  EVP_PKEY* key_;
  Bytes pub_;
};

}  // namespace

base::Result<std::unique_ptr<KexMethod>> newCurve25519(std::string_view name,
                                                       std::span<const uint8_t> privateKey) {
  EVP_PKEY* key = nullptr;
  if (privateKey.empty()) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (privateKey.size() == kX25519Size) {
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                       privateKey.size());
  }
  if (!key) return cryptoError("curve25519 key generation");
  Bytes pub(kX25519Size);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != kX25519Size) {
    EVP_PKEY_free(key);
    return cryptoError("curve25519 public key export");
  }
  return std::unique_ptr<KexMethod>(new Curve25519Kex(name, key, std::move(pub)));
}

}  // namespace ssh::kexdetail
