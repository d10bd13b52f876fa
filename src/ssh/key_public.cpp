// Public key blobs (RFC 4253 section 6.6, RFC 5656 section 3.1, RFC 8332): strict parsing
// into OpenSSL keys, and the blob of an OpenSSL key.
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "ssh/key_internal.h"

namespace ssh {

namespace {

using keyimpl::base64Encode;

constexpr size_t kEd25519KeyLen = 32;
constexpr int kMinRsaBits = 1024;
constexpr int kMaxRsaBits = 16384;
constexpr size_t kMaxRsaExponentLen = 8;  // OpenSSL refuses larger exponents for big moduli

base::Error malformed(std::string_view what) {
  return base::Error::New(fmt::format("ssh: malformed {} public key", what));
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Builds an EVP_PKEY of `keyType` ("EC", "RSA") from public parameters.
PkeyRef fromParams(const char* keyType, OSSL_PARAM* params) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return adoptPkey(pkey);
}

PkeyRef ecdsaPublic(const KeyTypeInfo& info, std::span<const uint8_t> point) {
  // Only the uncompressed form (0x04 || X || Y) is allowed in SSH blobs.
  if (point.size() != 1 + 2 * info.fieldLen || point[0] != 0x04) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(info.group),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  PkeyRef pkey = fromParams("EC", params);
  if (!pkey) return nullptr;
  // On the curve, not the point at infinity, in the prime-order subgroup.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr);
  bool good = ctx != nullptr && EVP_PKEY_public_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return good ? pkey : nullptr;
}

PkeyRef rsaPublic(std::span<const uint8_t> e, std::span<const uint8_t> n) {
  BnPtr bnE(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  BnPtr bnN(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  if (!bnE || !bnN) return nullptr;
  int bits = BN_num_bits(bnN.get());
  if (bits < kMinRsaBits || bits > kMaxRsaBits || !BN_is_odd(bnN.get())) return nullptr;
  if (e.size() > kMaxRsaExponentLen || !BN_is_odd(bnE.get()) || BN_is_one(bnE.get())) {
    return nullptr;
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  PkeyRef pkey;
  if (bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bnN.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bnE.get()) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    pkey = fromParams("RSA", params);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return pkey;
}

Bytes bnBytes(const BIGNUM* bn, size_t width = 0) {
  Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(bn)));
  if (width) {
    BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  } else {
    BN_bn2bin(bn, out.data());
  }
  return out;
}

BnPtr bnParam(evp_pkey_st* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

}  // namespace

const std::string& PublicKey::type() const {
  static const std::string empty;
  return impl_ ? impl_->type : empty;
}

const Bytes& PublicKey::blob() const {
  static const Bytes empty;
  return impl_ ? impl_->blob : empty;
}

std::vector<std::string> PublicKey::signatureAlgorithms() const {
  if (!impl_) return {};
  if (impl_->info->kind == KeyKind::Rsa) {
    return {std::string(kSigRsaSha512), std::string(kSigRsaSha256)};
  }
  return {impl_->type};
}

bool operator==(const PublicKey& a, const PublicKey& b) { return a.blob() == b.blob(); }

base::Result<PublicKey> parsePublicKey(std::span<const uint8_t> blob) {
  Reader r(blob);
  std::string type;
  if (!r.string(type)) return malformed("truncated");
  const KeyTypeInfo* info = keyTypeByName(type);
  if (info == nullptr) {
    return base::Error::New(fmt::format("ssh: unsupported key type {}", base::quote(type)));
  }
  PkeyRef pkey;
  Writer canonical;
  canonical.string(type);
  switch (info->kind) {
    case KeyKind::Ed25519: {
      std::span<const uint8_t> key;
      if (!r.string(key) || key.size() != kEd25519KeyLen) return malformed(type);
      pkey =
          adoptPkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
      canonical.string(key);
      break;
    }
    case KeyKind::EcdsaP256:
    case KeyKind::EcdsaP384:
    case KeyKind::EcdsaP521: {
      std::string curve;
      std::span<const uint8_t> point;
      if (!r.string(curve) || !r.string(point)) return malformed(type);
      if (curve != info->curveId) {
        return base::Error::New(
            fmt::format("ssh: curve {} does not match key type {}", base::quote(curve), type));
      }
      pkey = ecdsaPublic(*info, point);
      canonical.string(curve).string(point);
      break;
    }
    case KeyKind::Rsa: {
      Bytes e, n;
      if (!r.mpint(e) || !r.mpint(n)) return malformed(type);
      pkey = rsaPublic(e, n);
      canonical.mpint(e).mpint(n);
      break;
    }
  }
  // Leading zeros in mpints and trailing bytes both make the blob differ from the one we
  // would write; refusing them keeps equality by blob meaningful.
  if (!r.ok() || canonical.bytes().size() != blob.size() ||
      !std::equal(blob.begin(), blob.end(), canonical.bytes().begin())) {
    ERR_clear_error();
    return malformed(type);
  }
  if (!pkey) {
    ERR_clear_error();
    return base::Error::New(fmt::format("ssh: invalid {} public key", type));
  }
  auto impl = std::make_shared<PublicKeyImpl>();
  impl->info = info;
  impl->type = std::move(type);
  impl->blob.assign(blob.begin(), blob.end());
  impl->pkey = std::move(pkey);
  return KeyAccess::makePublic(std::move(impl));
}

std::string authorizedKeyLine(const PublicKey& key, std::string_view comment) {
  std::string line = key.type();
  line += ' ';
  line += base64Encode(key.blob());
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

std::string fingerprintSHA256(const PublicKey& key) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.blob().data(), key.blob().size(), digest);
  return "SHA256:" + base64Encode(digest, false);
}

namespace keyimpl {

base::Result<Bytes> publicBlobOf(evp_pkey_st* pkey) {
  static const base::Error errUnsupported =
      base::Error::New("ssh: unsupported private key type (want Ed25519, ECDSA or RSA)");
  Writer w;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_ED25519: {
      uint8_t raw[kEd25519KeyLen];
      size_t len = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(pkey, raw, &len) != 1 || len != sizeof raw) break;
      w.string(kKeyEd25519).string(std::span<const uint8_t>(raw, len));
      return std::move(w).take();
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         nullptr) != 1) {
        break;
      }
      const KeyTypeInfo* info = nullptr;
      for (auto name : {kKeyEcdsaP256, kKeyEcdsaP384, kKeyEcdsaP521}) {
        const KeyTypeInfo* t = keyTypeByName(name);
        if (std::strcmp(t->group, group) == 0) info = t;
      }
      if (info == nullptr) {
        ERR_clear_error();
        return base::Error::New(fmt::format("ssh: unsupported ECDSA curve {}", group));
      }
      BnPtr x = bnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
      BnPtr y = bnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
      if (!x || !y) break;
      Bytes point{0x04};
      Bytes bx = bnBytes(x.get(), info->fieldLen), by = bnBytes(y.get(), info->fieldLen);
      point.insert(point.end(), bx.begin(), bx.end());
      point.insert(point.end(), by.begin(), by.end());
      w.string(info->name).string(info->curveId).string(point);
      return std::move(w).take();
    }
    case EVP_PKEY_RSA: {
      BnPtr n = bnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
      BnPtr e = bnParam(pkey, OSSL_PKEY_PARAM_RSA_E);
      if (!n || !e) break;
      w.string(kKeyRsa).mpint(bnBytes(e.get())).mpint(bnBytes(n.get()));
      return std::move(w).take();
    }
    default:
      break;
  }
  ERR_clear_error();
  return errUnsupported;
}

}  // namespace keyimpl
}  // namespace ssh
