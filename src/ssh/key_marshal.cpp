// Writing unencrypted openssh-key-v1 files, so keys we generate can be stored and handed to
// OpenSSH.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ssh/key_internal.h"

namespace ssh {

namespace {

using keyimpl::WipedBytes;

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kLineWidth = 70;  // as ssh-keygen writes
constexpr size_t kBlockSize = 8;   // cipher "none"

// A BIGNUM parameter of the key as big-endian bytes (wiped with the buffer).
bool bnParam(evp_pkey_st* pkey, const char* name, WipedBytes& out) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return false;
  out.b.resize(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.b.data());
  BN_clear_free(bn);
  return true;
}

// The key's private fields in openssh-key-v1 order, after the type name.
bool writePrivateFields(const SignerImpl& s, Writer& w) {
  Reader pub(s.pub.blob());
  std::string type;
  pub.string(type);
  switch (KeyAccess::impl(s.pub).info->kind) {
    case KeyKind::Ed25519: {
      std::span<const uint8_t> pk;
      if (!pub.string(pk)) return false;
      WipedBytes priv(64);
      size_t len = 32;
      if (EVP_PKEY_get_raw_private_key(s.pkey.get(), priv.b.data(), &len) != 1 || len != 32) {
        return false;
      }
      std::copy(pk.begin(), pk.end(), priv.b.begin() + 32);
      w.string(pk).string(priv.b);
      return true;
    }
    case KeyKind::EcdsaP256:
    case KeyKind::EcdsaP384:
    case KeyKind::EcdsaP521: {
      std::span<const uint8_t> curve, point;
      WipedBytes d;
      if (!pub.string(curve) || !pub.string(point) ||
          !bnParam(s.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, d)) {
        return false;
      }
      w.string(curve).string(point).mpint(d.b);
      return true;
    }
    case KeyKind::Rsa: {
      const char* names[] = {OSSL_PKEY_PARAM_RSA_N,       OSSL_PKEY_PARAM_RSA_E,
                             OSSL_PKEY_PARAM_RSA_D,       OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                             OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
      for (const char* name : names) {
        WipedBytes v;
        if (!bnParam(s.pkey.get(), name, v)) return false;
        w.mpint(v.b);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::string> marshalOpenSSHPrivateKey(const Signer& signer, std::string_view comment) {
  static const base::Error errEmpty = base::Error::New("ssh: marshal of an empty signer");
  static const base::Error errFailed =
      base::Error::New("ssh: cannot export the private key (missing parts)");
  if (!signer) return errEmpty;
  const SignerImpl& s = KeyAccess::impl(signer);
  if (!s.pkey) return base::Error::New("ssh: the private key is held elsewhere (an agent)");

  // Equal check ints mark a correct decryption; random ones, as OpenSSH writes them.
  uint8_t check[4];
  if (RAND_bytes(check, sizeof check) != 1) return errFailed;
  // Buffers holding private bytes are sized up front so that growing them leaves no stale
  // copies in freed memory (the largest RSA key needs about 6 x 2 KiB).
  const size_t room = 16384 + comment.size() + s.pub.blob().size();
  Bytes sectionBuf, fileBuf;
  sectionBuf.reserve(room);
  fileBuf.reserve(room + s.pub.blob().size() + 64);
  Writer section(std::move(sectionBuf));
  section.raw(std::span<const uint8_t>(check, 4)).raw(std::span<const uint8_t>(check, 4));
  section.string(s.pub.type());
  if (!writePrivateFields(s, section)) {
    WipedBytes wipeIt;
    wipeIt.b = std::move(section).take();
    ERR_clear_error();
    return errFailed;
  }
  section.string(comment);
  for (uint8_t pad = 1; section.size() % kBlockSize != 0; ++pad) section.byte(pad);
  WipedBytes sectionBytes;
  sectionBytes.b = std::move(section).take();

  Writer file(std::move(fileBuf));
  file.raw(kMagic).string("none").string("none").string("").u32(1).string(s.pub.blob());
  file.string(sectionBytes.b);
  WipedBytes fileBytes;
  fileBytes.b = std::move(file).take();

  std::string b64 = keyimpl::base64Encode(fileBytes.b);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  out.reserve(out.size() + b64.size() + b64.size() / kLineWidth + 40);
  for (size_t i = 0; i < b64.size(); i += kLineWidth) {
    out.append(b64, i, kLineWidth);
    out += '\n';
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  keyimpl::wipe(b64);
  return out;
}

}  // namespace ssh
