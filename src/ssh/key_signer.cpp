// Signing with private keys held by OpenSSL, and new Ed25519 keys.
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "base/text.h"
#include "ssh/key_internal.h"

namespace ssh {

namespace {

// The SSH form (mpint r, mpint s) of a DER ECDSA signature.
std::optional<Bytes> ecdsaSshForm(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return std::nullopt;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  Bytes rb(static_cast<size_t>(BN_num_bytes(r))), sb(static_cast<size_t>(BN_num_bytes(s)));
  BN_bn2bin(r, rb.data());
  BN_bn2bin(s, sb.data());
  ECDSA_SIG_free(sig);
  Writer w;
  w.mpint(rb).mpint(sb);
  return std::move(w).take();
}

}  // namespace

const PublicKey& Signer::publicKey() const {
  static const PublicKey empty;
  return impl_ ? impl_->pub : empty;
}

std::vector<std::string> Signer::algorithms() const { return publicKey().signatureAlgorithms(); }

base::Result<Bytes> Signer::sign(std::span<const uint8_t> data, std::string_view algorithm) const {
  if (!impl_) return base::Error::New("ssh: sign with an empty signer");
  const PublicKey& pub = impl_->pub;
  std::string alg = algorithm.empty() ? algorithms().front() : std::string(algorithm);
  const EVP_MD* md = nullptr;
  KeyKind kind = KeyAccess::impl(pub).info->kind;
  bool fits = false;
  switch (kind) {
    case KeyKind::Ed25519:
      fits = alg == pub.type();
      break;
    case KeyKind::EcdsaP256:
      fits = alg == pub.type();
      md = EVP_sha256();
      break;
    case KeyKind::EcdsaP384:
      fits = alg == pub.type();
      md = EVP_sha384();
      break;
    case KeyKind::EcdsaP521:
      fits = alg == pub.type();
      md = EVP_sha512();
      break;
    case KeyKind::Rsa:
      fits = alg == kSigRsaSha256 || alg == kSigRsaSha512;
      md = alg == kSigRsaSha256 ? EVP_sha256() : EVP_sha512();
      break;
  }
  if (!fits) {
    return base::Error::New(
        fmt::format("ssh: a {} key cannot sign with algorithm {}", pub.type(), base::quote(alg)));
  }
  if (impl_->service) return impl_->service->sign(pub, data, alg);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  Bytes sig;
  bool good = ctx != nullptr &&
              EVP_DigestSignInit(ctx, nullptr, md, nullptr, impl_->pkey.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
  if (good) {
    sig.resize(len);
    good = EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (good && kind != KeyKind::Ed25519 && kind != KeyKind::Rsa) {
    auto ssh = ecdsaSshForm(sig);
    good = ssh.has_value();
    if (good) sig = std::move(*ssh);
  }
  ERR_clear_error();
  if (!good) return base::Error::New(fmt::format("ssh: signing with a {} key failed", pub.type()));
  Writer w;
  w.string(alg).string(sig);
  return std::move(w).take();
}

namespace keyimpl {

base::Result<Signer> signerFromPkey(PkeyRef pkey) {
  auto blob = publicBlobOf(pkey.get());
  if (!blob) return blob.error();
  auto pub = parsePublicKey(*blob);
  if (!pub) return pub.error();
  auto impl = std::make_shared<SignerImpl>();
  impl->pub = std::move(*pub);
  impl->pkey = std::move(pkey);
  Signer signer = KeyAccess::makeSigner(std::move(impl));
  // Files may carry a public half (or RSA parameters) that does not belong to the private
  // key, and OpenSSL does not check on loading. One signature proves the pair.
  static const uint8_t probe[] = {'s', 'e', 'l', 'f', '-', 't', 'e', 's', 't'};
  auto sig = signer.sign(probe);
  if (!sig || !signer.publicKey().verify(probe, *sig).ok()) {
    return base::Error::New("ssh: private key does not match its public key");
  }
  return signer;
}

}  // namespace keyimpl

Signer delegatedSigner(PublicKey key, std::shared_ptr<const SigningService> service) {
  auto impl = std::make_shared<SignerImpl>();
  impl->pub = std::move(key);
  impl->service = std::move(service);
  return KeyAccess::makeSigner(std::move(impl));
}

Signer generateEd25519() {
  PkeyRef pkey = adoptPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (pkey) {
    auto signer = keyimpl::signerFromPkey(std::move(pkey));
    if (signer) return std::move(*signer);
  }
  // Only a failing random source gets here; there is no safe way to go on.
  std::abort();
}

}  // namespace ssh
