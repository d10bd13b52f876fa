// curve25519-sha256 and curve25519-sha256@libssh.org (RFC 8731), and the X25519 key pair the
// hybrid methods share with them.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "ssh/kex_internal.h"

namespace ssh::kexdetail {

// Wraps one X25519 key pair and offers it as a key exchange method. newCurve25519 makes the pair
// with generate, which exports the public half at once, and moves it into the method object.
// ourPublic then hands out that stored half, while sharedSecret passes the peer's 32 bytes to
// agree and encodes the result as an mpint. The key handle has one owner at a time.
X25519Key::~X25519Key() { EVP_PKEY_free(key_); }

X25519Key::X25519Key(X25519Key&& o) noexcept : key_(o.key_), pub_(std::move(o.pub_)) {
  // Both destructors call EVP_PKEY_free, which ignores null; without this reset the same handle
  // would be freed twice.
  o.key_ = nullptr;
}

// An empty span asks for a fresh random key, and 32 bytes are taken as the private key itself;
// with any other length key stays null and the call fails below.
base::Result<X25519Key> X25519Key::generate(std::span<const uint8_t> privateKey) {
  EVP_PKEY* key = nullptr;
  if (privateKey.empty()) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (privateKey.size() == kSize) {
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                       privateKey.size());
  }
  if (!key) return cryptoError("curve25519 key generation");
  X25519Key k;
  // From here k owns the handle, so the early return after a failed export frees it too.
  k.key_ = key;
  k.pub_.resize(kSize);
  size_t len = k.pub_.size();
  if (EVP_PKEY_get_raw_public_key(key, k.pub_.data(), &len) != 1 || len != kSize) {
    return cryptoError("curve25519 public key export");
  }
  return k;
}

base::Result<SecretBytes> X25519Key::agree(std::span<const uint8_t> peer) const {
  if (peer.size() != kSize) return base::Error::New("ssh: invalid curve25519 public key length");
  EVP_PKEY* peerKey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  if (!peerKey) return cryptoError("curve25519 peer key import");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  SecretBytes x(kSize);
  size_t len = x.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peerKey) == 1 &&
            EVP_PKEY_derive(ctx, x.data(), &len) == 1 && len == kSize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peerKey);
  // A low-order peer point gives the all-zero result, which would make K predictable
  // (RFC 7748 section 6.1). OpenSSL refuses it in the derive already; check regardless.
  uint8_t acc = 0;
  for (size_t i = 0; i < x.size(); ++i) acc |= x[i];
  if (!ok || acc == 0) {
    ERR_clear_error();
    return base::Error::New("ssh: curve25519 key agreement refused: low-order or invalid peer key");
  }
  return x;
}

namespace {

class Curve25519Kex final : public KexMethod {
 public:
  Curve25519Kex(std::string_view name, X25519Key key) : name_(name), key_(std::move(key)) {}

  std::string_view name() const override { return name_; }
  HashAlg hash() const override { return HashAlg::Sha256; }
  PublicEncoding publicEncoding() const override { return PublicEncoding::String; }
  const Bytes& ourPublic() const override { return key_.publicKey(); }

  base::Result<SecretBytes> sharedSecret(std::span<const uint8_t> peer) override {
    auto x = key_.agree(peer);
    if (!x) return x.error();
    // RFC 8731 reads the 32 bytes as a big-endian number, so a first byte of 0x80 or more takes a
    // leading zero and gives an mpint length of 33.
    return mpintSecret(*x);
  }

 private:
  std::string name_;
  X25519Key key_;
};

}  // namespace

base::Result<std::unique_ptr<KexMethod>> newCurve25519(std::string_view name,
                                                       std::span<const uint8_t> privateKey) {
  auto key = X25519Key::generate(privateKey);
  if (!key) return key.error();
  return std::unique_ptr<KexMethod>(new Curve25519Kex(name, std::move(*key)));
}

}  // namespace ssh::kexdetail
