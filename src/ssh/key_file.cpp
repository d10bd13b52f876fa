// Private key files: recognising the armor, the PEM formats through OpenSSL's decoders, and
// dispatch to the openssh-key-v1 reader.
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/text.h"
#include "ssh/key_internal.h"

namespace ssh {

namespace {

using keyimpl::WipedBytes;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kOpenSSHLabel = "OPENSSH PRIVATE KEY";
constexpr std::string_view kPemLabels[] = {"RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY",
                                           "ENCRYPTED PRIVATE KEY"};

struct Passphrase {
  std::optional<std::string_view> value;
  bool asked = false;
};

int passphraseCallback(char* buf, int size, int /*rwflag*/, void* user) {
  auto* p = static_cast<Passphrase*>(user);
  p->asked = true;
  if (!p->value || p->value->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, p->value->data(), p->value->size());
  return static_cast<int>(p->value->size());
}

bool hasPrivatePart(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_ED25519: {
      size_t len = 0;
      return EVP_PKEY_get_raw_private_key(pkey, nullptr, &len) == 1 && len == 32;
    }
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA: {
      BIGNUM* bn = nullptr;
      const char* name = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC ? OSSL_PKEY_PARAM_PRIV_KEY
                                                                   : OSSL_PKEY_PARAM_RSA_D;
      bool has = EVP_PKEY_get_bn_param(pkey, name, &bn) == 1;
      BN_clear_free(bn);
      return has;
    }
    default:
      return true;  // the type check that follows gives the better message
  }
}

}  // namespace

namespace keyimpl {

base::Result<Signer> parsePemKey(std::string_view pem, std::optional<std::string_view> passphrase) {
  Passphrase pass{passphrase};
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &raw, "PEM", nullptr, nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  bool decoded = false;
  if (ctx != nullptr && OSSL_DECODER_CTX_set_pem_password_cb(ctx, passphraseCallback, &pass)) {
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t len = pem.size();
    decoded = OSSL_DECODER_from_data(ctx, &data, &len) == 1;
  }
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  PkeyRef pkey = adoptPkey(decoded ? raw : nullptr);
  if (!decoded) EVP_PKEY_free(raw);
  if (!pkey) {
    if (pass.asked) return passphrase ? ErrWrongPassphrase : ErrPassphraseMissing;
    return base::Error::New("ssh: malformed PEM private key");
  }
  if (!hasPrivatePart(pkey.get())) return base::Error::New("ssh: PEM key has no private part");
  auto signer = signerFromPkey(std::move(pkey));
  ERR_clear_error();
  return signer;
}

}  // namespace keyimpl

namespace {

// The first PEM armor in a key file: its label and the text from its "-----BEGIN ".
struct Armor {
  std::string_view label;
  std::string_view text;
};

base::Result<Armor> findArmor(std::string_view file) {
  size_t begin = file.find(kBegin);
  if (begin == std::string_view::npos) {
    return base::Error::New("ssh: no PEM-armored private key found");
  }
  std::string_view armored = file.substr(begin);
  std::string_view afterBegin = armored.substr(kBegin.size());
  size_t labelEnd = afterBegin.find(kDashes);
  size_t lineEnd = afterBegin.find('\n');
  if (labelEnd == std::string_view::npos ||
      (lineEnd != std::string_view::npos && lineEnd < labelEnd)) {
    return base::Error::New("ssh: malformed PEM armor");
  }
  return Armor{afterBegin.substr(0, labelEnd), armored};
}

// The binary openssh-key-v1 content of an "OPENSSH PRIVATE KEY" armor.
base::Error decodeOpenSSHArmor(const Armor& armor, WipedBytes& out) {
  std::string_view body = armor.text.substr(kBegin.size() + armor.label.size() + kDashes.size());
  std::string end = fmt::format("-----END {}-----", kOpenSSHLabel);
  size_t endPos = body.find(end);
  if (endPos == std::string_view::npos) return base::Error::New("ssh: malformed PEM armor");
  body = body.substr(0, endPos);
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
  }
  auto decoded = keyimpl::base64Decode(compact);
  keyimpl::wipe(compact);  // Base64 of a possibly unencrypted key
  if (!decoded) return base::Error::New("ssh: bad Base64 in OpenSSH private key");
  out.b = std::move(*decoded);
  return base::Error();
}

}  // namespace

base::Result<Signer> parsePrivateKey(std::string_view file,
                                     std::optional<std::string_view> passphrase,
                                     uint32_t maxKdfRounds) {
  auto armor = findArmor(file);
  if (!armor) return armor.error();
  if (armor->label == kOpenSSHLabel) {
    WipedBytes data;
    if (base::Error err = decodeOpenSSHArmor(*armor, data)) return err;
    return keyimpl::parseOpenSSHKey(data.b, passphrase, maxKdfRounds);
  }
  for (auto known : kPemLabels) {
    if (armor->label == known) return keyimpl::parsePemKey(armor->text, passphrase);
  }
  return base::Error::New(
      fmt::format("ssh: unsupported private key format {}", base::quote(armor->label)));
}

base::Result<PublicKey> privateKeyFilePublicKey(std::string_view file) {
  auto armor = findArmor(file);
  if (!armor) return armor.error();
  if (armor->label != kOpenSSHLabel) {
    return base::Error::New("ssh: a PEM private key file holds no separate public key");
  }
  WipedBytes data;
  if (base::Error err = decodeOpenSSHArmor(*armor, data)) return err;
  return keyimpl::openSSHPublicKey(data.b);
}

base::Result<Signer> parsePrivateKey(std::span<const uint8_t> file,
                                     std::optional<std::string_view> passphrase,
                                     uint32_t maxKdfRounds) {
  return parsePrivateKey(asText(file), passphrase, maxKdfRounds);
}

}  // namespace ssh
