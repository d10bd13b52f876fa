// Signature checking for every supported key type (RFC 8709, RFC 5656 section 3.1.2,
// RFC 8332).
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/text.h"
#include "ssh/key_internal.h"

namespace ssh {

namespace {

constexpr size_t kEd25519SigLen = 64;

const base::Error& errMalformed() {
  static const base::Error e = base::Error::New("ssh: malformed signature");
  return e;
}

// The DER form OpenSSL wants of an SSH ECDSA signature (mpint r, mpint s); empty when
// malformed. Values longer than the curve's field cannot be valid and are refused early.
Bytes ecdsaDer(std::span<const uint8_t> sshSig, size_t fieldLen) {
  Reader r(sshSig);
  Bytes rb, sb;
  if (!r.mpint(rb) || !r.mpint(sb) || !r.empty()) return {};
  if (rb.size() > fieldLen || sb.size() > fieldLen) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* bnR = BN_bin2bn(rb.data(), static_cast<int>(rb.size()), nullptr);
  BIGNUM* bnS = BN_bin2bn(sb.data(), static_cast<int>(sb.size()), nullptr);
  Bytes der;
  if (sig != nullptr && bnR != nullptr && bnS != nullptr && ECDSA_SIG_set0(sig, bnR, bnS) == 1) {
    bnR = bnS = nullptr;  // owned by sig now
    int len = i2d_ECDSA_SIG(sig, nullptr);
    if (len > 0) {
      der.resize(static_cast<size_t>(len));
      uint8_t* p = der.data();
      if (i2d_ECDSA_SIG(sig, &p) != len) der.clear();
    }
  }
  BN_free(bnR);
  BN_free(bnS);
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

base::Error PublicKey::verify(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                              const VerifyOptions& options) const {
  if (!impl_) return base::Error::New("ssh: verify with an empty public key");
  Reader r(signature);
  std::string alg;
  std::span<const uint8_t> sig;
  if (!r.string(alg) || !r.string(sig) || !r.empty()) return errMalformed();
  if (!options.algorithm.empty() && alg != options.algorithm) {
    return base::Error::New(fmt::format("ssh: signature algorithm {} where {} was expected",
                                        base::quote(alg), options.algorithm));
  }
  auto mismatch = [&] {
    return base::Error::New(fmt::format("ssh: signature algorithm {} does not fit key type {}",
                                        base::quote(alg), impl_->type));
  };

  const EVP_MD* md = nullptr;
  Bytes raw;  // the signature in OpenSSL's form
  switch (impl_->info->kind) {
    case KeyKind::Ed25519:
      if (alg != impl_->type) return mismatch();
      if (sig.size() != kEd25519SigLen) return errMalformed();
      raw.assign(sig.begin(), sig.end());
      break;
    case KeyKind::EcdsaP256:
    case KeyKind::EcdsaP384:
    case KeyKind::EcdsaP521:
      if (alg != impl_->type) return mismatch();
      md = impl_->info->kind == KeyKind::EcdsaP256   ? EVP_sha256()
           : impl_->info->kind == KeyKind::EcdsaP384 ? EVP_sha384()
                                                     : EVP_sha512();
      raw = ecdsaDer(sig, impl_->info->fieldLen);
      if (raw.empty()) {
        ERR_clear_error();
        return errMalformed();
      }
      break;
    case KeyKind::Rsa: {
      if (alg == kSigRsaSha256) {
        md = EVP_sha256();
      } else if (alg == kSigRsaSha512) {
        md = EVP_sha512();
      } else if (alg == kSigRsaSha1) {
        if (!options.allowSha1) {
          return base::Error::New("ssh: SHA-1 RSA signatures (ssh-rsa) are not accepted");
        }
        md = EVP_sha1();
      } else {
        return mismatch();
      }
      // Some signers drop leading zero bytes of the signature; put them back.
      size_t modLen = static_cast<size_t>(EVP_PKEY_get_size(impl_->pkey.get()));
      if (sig.size() > modLen || sig.empty()) return errMalformed();
      raw.assign(modLen - sig.size(), 0);
      raw.insert(raw.end(), sig.begin(), sig.end());
      break;
    }
  }

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool good = ctx != nullptr &&
              EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, impl_->pkey.get()) == 1 &&
              EVP_DigestVerify(ctx, raw.data(), raw.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return good ? base::Error() : ErrBadSignature;
}

}  // namespace ssh
