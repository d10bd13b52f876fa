// Reading OpenSSH's private key format (openssh-key-v1, described in OpenSSH's
// PROTOCOL.key): a public header, then a private section that may be encrypted with a key
// from bcrypt_pbkdf.
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

#include "base/text.h"
#include "ssh/bcrypt_pbkdf.h"
#include "ssh/key_internal.h"

namespace ssh::keyimpl {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kMaxSaltLen = 1024;
constexpr size_t kMaxRsaPartLen = 16384 / 8 + 1;

const base::Error& errFormat() {
  static const base::Error e = base::Error::New("ssh: malformed OpenSSH private key");
  return e;
}

struct BnClear {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using SecretBn = std::unique_ptr<BIGNUM, BnClear>;

SecretBn toBn(std::span<const uint8_t> v) {
  return SecretBn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

// OpenSSL 3.0 has no OSSL_PARAM_clear_free; the params hold copies of private numbers.
void clearFreeParams(OSSL_PARAM* params) {
  for (OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
    if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
  }
  OSSL_PARAM_free(params);
}

PkeyRef fromKeypairParams(const char* type, OSSL_PARAM* params) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) <= 0) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return adoptPkey(pkey);
}

PkeyRef readEd25519(Reader& r) {
  std::span<const uint8_t> pub, priv;
  if (!r.string(pub) || !r.string(priv) || pub.size() != 32 || priv.size() != 64) return nullptr;
  // The private string is seed || public key.
  if (std::memcmp(priv.data() + 32, pub.data(), 32) != 0) return nullptr;
  return adoptPkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), 32));
}

PkeyRef readEcdsa(Reader& r, const KeyTypeInfo& info) {
  std::string curve;
  std::span<const uint8_t> point;
  WipedBytes d;
  if (!r.string(curve) || !r.string(point) || !r.mpint(d.b)) return nullptr;
  if (curve != info.curveId || d.b.empty() || d.b.size() > info.fieldLen) return nullptr;
  SecretBn bnD = toBn(d.b);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  PkeyRef pkey;
  if (bnD && bld != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, info.group, 0) &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bnD.get()) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    pkey = fromKeypairParams("EC", params);
  }
  clearFreeParams(params);
  OSSL_PARAM_BLD_free(bld);
  if (!pkey) return nullptr;
  // The public point must be the private scalar times the generator.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr);
  bool good = ctx != nullptr && EVP_PKEY_pairwise_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return good ? pkey : nullptr;
}

// RSA fields n, e, d, iqmp, p, q. The CRT exponents are not stored; they are computed, and
// the parts are checked against each other (cheaply: no primality tests).
PkeyRef readRsa(Reader& r) {
  WipedBytes parts[6];
  for (auto& p : parts) {
    if (!r.mpint(p.b) || p.b.empty() || p.b.size() > kMaxRsaPartLen) return nullptr;
  }
  SecretBn n = toBn(parts[0].b), e = toBn(parts[1].b), d = toBn(parts[2].b),
           iqmp = toBn(parts[3].b), p = toBn(parts[4].b), q = toBn(parts[5].b);
  SecretBn pm1(BN_new()), qm1(BN_new()), dmp1(BN_new()), dmq1(BN_new()), t(BN_new());
  BN_CTX* bnCtx = BN_CTX_secure_new();
  bool good =
      n && e && d && iqmp && p && q && pm1 && qm1 && dmp1 && dmq1 && t && bnCtx &&
      !BN_is_one(p.get()) && !BN_is_one(q.get()) && BN_mul(t.get(), p.get(), q.get(), bnCtx) &&
      BN_cmp(t.get(), n.get()) == 0 && BN_mod_mul(t.get(), iqmp.get(), q.get(), p.get(), bnCtx) &&
      BN_is_one(t.get()) && BN_sub(pm1.get(), p.get(), BN_value_one()) &&
      BN_sub(qm1.get(), q.get(), BN_value_one()) && BN_mod(dmp1.get(), d.get(), pm1.get(), bnCtx) &&
      BN_mod(dmq1.get(), d.get(), qm1.get(), bnCtx) &&
      BN_mod_mul(t.get(), e.get(), dmp1.get(), pm1.get(), bnCtx) && BN_is_one(t.get()) &&
      BN_mod_mul(t.get(), e.get(), dmq1.get(), qm1.get(), bnCtx) && BN_is_one(t.get());
  BN_CTX_free(bnCtx);
  if (!good) return nullptr;

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  PkeyRef pkey;
  if (bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    pkey = fromKeypairParams("RSA", params);
  }
  clearFreeParams(params);
  OSSL_PARAM_BLD_free(bld);
  return pkey;
}

// The decrypted private section: check ints, one key, comment, padding 1, 2, 3, ...
base::Result<Signer> parsePrivateSection(std::span<const uint8_t> section, bool encrypted,
                                         const PublicKey& outer, size_t blockSize) {
  Reader r(section);
  uint32_t check1 = 0, check2 = 0;
  if (!r.u32(check1) || !r.u32(check2)) return errFormat();
  if (check1 != check2) return encrypted ? ErrWrongPassphrase : errFormat();
  std::string type;
  if (!r.string(type)) return errFormat();
  const KeyTypeInfo* info = keyTypeByName(type);
  if (info == nullptr || type != outer.type()) return errFormat();
  PkeyRef pkey;
  switch (info->kind) {
    case KeyKind::Ed25519:
      pkey = readEd25519(r);
      break;
    case KeyKind::EcdsaP256:
    case KeyKind::EcdsaP384:
    case KeyKind::EcdsaP521:
      pkey = readEcdsa(r, *info);
      break;
    case KeyKind::Rsa:
      pkey = readRsa(r);
      break;
  }
  ERR_clear_error();
  std::span<const uint8_t> comment;
  if (!pkey || !r.string(comment)) return errFormat();
  auto padding = r.rest();
  if (padding.size() >= blockSize) return errFormat();
  for (size_t i = 0; i < padding.size(); ++i) {
    if (padding[i] != uint8_t(i + 1)) return errFormat();
  }
  auto signer = signerFromPkey(std::move(pkey));
  if (!signer) return signer.error();
  if (!(signer->publicKey() == outer)) {
    return base::Error::New("ssh: private key does not match its public key");
  }
  return signer;
}

}  // namespace

base::Result<PublicKey> openSSHPublicKey(std::span<const uint8_t> data) {
  if (data.size() < kMagic.size() || asText(data.first(kMagic.size())) != kMagic) {
    return errFormat();
  }
  Reader r(data.subspan(kMagic.size()));
  std::span<const uint8_t> cipherName, kdfName, kdfOptions, pubBlob;
  uint32_t nkeys = 0;
  if (!r.string(cipherName) || !r.string(kdfName) || !r.string(kdfOptions) || !r.u32(nkeys) ||
      !r.string(pubBlob) || nkeys != 1) {
    return errFormat();
  }
  return parsePublicKey(pubBlob);
}

base::Result<Signer> parseOpenSSHKey(std::span<const uint8_t> data,
                                     std::optional<std::string_view> passphrase,
                                     uint32_t maxKdfRounds) {
  if (data.size() < kMagic.size() || asText(data.first(kMagic.size())) != kMagic) {
    return errFormat();
  }
  Reader r(data.subspan(kMagic.size()));
  std::string cipherName, kdfName;
  std::span<const uint8_t> kdfOptions, pubBlob, encrypted, tag;
  uint32_t nkeys = 0;
  if (!r.string(cipherName) || !r.string(kdfName) || !r.string(kdfOptions) || !r.u32(nkeys) ||
      !r.string(pubBlob) || !r.string(encrypted)) {
    return errFormat();
  }
  if (nkeys != 1)
    return base::Error::New("ssh: private key files with several keys are not supported");
  const KeyFileCipher* cipher = keyFileCipher(cipherName);
  if (cipher == nullptr) {
    return base::Error::New(
        fmt::format("ssh: unsupported private key cipher {}", base::quote(cipherName)));
  }
  if (cipher->tagLen > 0 && !r.raw(cipher->tagLen, tag)) return errFormat();
  if (!r.empty() || encrypted.size() % cipher->blockSize != 0) return errFormat();

  std::span<const uint8_t> salt;
  uint32_t rounds = 0;
  if (cipher->mode == CipherMode::None) {
    if (kdfName != "none" || !kdfOptions.empty()) return errFormat();
  } else {
    if (kdfName != "bcrypt") {
      return base::Error::New(
          fmt::format("ssh: unsupported private key KDF {}", base::quote(kdfName)));
    }
    Reader k(kdfOptions);
    if (!k.string(salt) || !k.u32(rounds) || !k.empty() || salt.empty() ||
        salt.size() > kMaxSaltLen) {
      return errFormat();
    }
  }
  auto outer = parsePublicKey(pubBlob);
  if (!outer) return outer.error();

  WipedBytes section;
  if (cipher->mode == CipherMode::None) {
    section.b.assign(encrypted.begin(), encrypted.end());
  } else {
    if (!passphrase) return ErrPassphraseMissing;
    if (rounds == 0 || rounds > maxKdfRounds) {
      return base::Error::New(
          fmt::format("ssh: bcrypt rounds {} out of range (1 to {})", rounds, maxKdfRounds));
    }
    auto derived = bcryptPbkdf(*passphrase, salt, rounds, cipher->keyLen + cipher->ivLen);
    if (!derived) return derived.error();
    WipedBytes keyIv;
    keyIv.b = std::move(*derived);
    if (!decryptKeyFile(*cipher, keyIv.b, encrypted, tag, section)) return ErrWrongPassphrase;
  }
  return parsePrivateSection(section.b, cipher->mode != CipherMode::None, *outer,
                             cipher->blockSize);
}

}  // namespace ssh::keyimpl
