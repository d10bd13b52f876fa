// Shared internals of the keys module (not for other modules). OpenSSL's EVP_PKEY is only
// forward-declared here so that OpenSSL headers stay inside .cpp files.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/keys.h"
#include "ssh/wire.h"

struct evp_pkey_st;

namespace ssh {

enum class KeyKind { Ed25519, EcdsaP256, EcdsaP384, EcdsaP521, Rsa };

struct KeyTypeInfo {
  KeyKind kind;
  std::string_view name;     // key type name
  std::string_view curveId;  // ECDSA curve identifier in blobs ("nistp256"), else empty
  const char* group;         // OpenSSL group name for ECDSA, else nullptr
  size_t fieldLen;           // ECDSA coordinate length in bytes, else 0
};

// The info for a key type name; nullptr when the name is not a supported key type.
const KeyTypeInfo* keyTypeByName(std::string_view name);

using PkeyRef = std::shared_ptr<evp_pkey_st>;
// Takes ownership of `p` (freed with EVP_PKEY_free); null stays null.
PkeyRef adoptPkey(evp_pkey_st* p);

struct PublicKeyImpl {
  const KeyTypeInfo* info = nullptr;
  std::string type;
  Bytes blob;
  PkeyRef pkey;
};

struct SignerImpl {
  PublicKey pub;
  PkeyRef pkey;  // holds the private key; null when `service` signs
  std::shared_ptr<const SigningService> service;
};

struct KeyAccess {
  static PublicKey makePublic(std::shared_ptr<const PublicKeyImpl> impl) {
    return PublicKey(std::move(impl));
  }
  static const PublicKeyImpl& impl(const PublicKey& k) { return *k.impl_; }
  static Signer makeSigner(std::shared_ptr<const SignerImpl> impl) {
    return Signer(std::move(impl));
  }
  static const SignerImpl& impl(const Signer& s) { return *s.impl_; }
};

namespace keyimpl {

// A byte buffer for secrets: wiped when destroyed.
struct WipedBytes {
  WipedBytes() = default;
  explicit WipedBytes(size_t n) : b(n) {}
  explicit WipedBytes(std::span<const uint8_t> v) : b(v.begin(), v.end()) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes();
  Bytes b;
};
// Wipes a string that held a secret (before it is dropped).
void wipe(std::string& s);

// Standard Base64 with padding; `pad` false leaves the '=' off.
std::string base64Encode(std::span<const uint8_t> data, bool pad = true);
// Strict standard Base64: padded to a multiple of four, no other characters.
std::optional<Bytes> base64Decode(std::string_view text);

// The public blob of a supported private or public EVP_PKEY.
base::Result<Bytes> publicBlobOf(evp_pkey_st* pkey);
// A Signer for a supported private EVP_PKEY (its public half is rebuilt through the blob
// parser so that every key passes the same checks).
base::Result<Signer> signerFromPkey(PkeyRef pkey);

// Ciphers of openssh-key-v1 files.
enum class CipherMode { None, Ctr, Cbc, Gcm, ChaChaPoly };
struct KeyFileCipher {
  std::string_view name;
  CipherMode mode;
  size_t keyLen;
  size_t ivLen;
  size_t blockSize;
  size_t tagLen;
};
const KeyFileCipher* keyFileCipher(std::string_view name);
// Decrypts `in` with the key and IV in `keyIv` (keyLen + ivLen bytes) into `out`. False
// when the authentication tag does not match or OpenSSL fails.
bool decryptKeyFile(const KeyFileCipher& cipher, std::span<const uint8_t> keyIv,
                    std::span<const uint8_t> in, std::span<const uint8_t> tag, WipedBytes& out);

// The openssh-key-v1 binary (after Base64) and PEM files.
base::Result<Signer> parseOpenSSHKey(std::span<const uint8_t> data,
                                     std::optional<std::string_view> passphrase,
                                     uint32_t maxKdfRounds);
// The public key in the unencrypted header of an openssh-key-v1 binary.
base::Result<PublicKey> openSSHPublicKey(std::span<const uint8_t> data);
base::Result<Signer> parsePemKey(std::string_view pem, std::optional<std::string_view> passphrase);

}  // namespace keyimpl
}  // namespace ssh
