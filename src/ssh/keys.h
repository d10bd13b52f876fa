// SSH public keys, signatures and private key files: the key blobs of RFC 4253 section 6.6,
// ssh-ed25519, ecdsa-sha2-nistp256/384/521 (RFC 5656) and RSA with rsa-sha2-256/512 (RFC
// 8332); authorized_keys lines; private keys in OpenSSH's openssh-key-v1 format and in PEM
// (PKCS#1, SEC1, PKCS#8, encrypted or not).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// Key type names as they appear in blobs and authorized_keys lines.
inline constexpr std::string_view kKeyEd25519 = "ssh-ed25519";
inline constexpr std::string_view kKeyEcdsaP256 = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kKeyEcdsaP384 = "ecdsa-sha2-nistp384";
inline constexpr std::string_view kKeyEcdsaP521 = "ecdsa-sha2-nistp521";
inline constexpr std::string_view kKeyRsa = "ssh-rsa";
// RSA signature algorithms (the key type stays "ssh-rsa").
inline constexpr std::string_view kSigRsaSha256 = "rsa-sha2-256";
inline constexpr std::string_view kSigRsaSha512 = "rsa-sha2-512";
// SHA-1 RSA signatures share the key type's name.
inline constexpr std::string_view kSigRsaSha1 = "ssh-rsa";

// An encrypted private key was given without a passphrase. Callers ask for one and retry.
extern const base::Error ErrPassphraseMissing;
// Decryption with the given passphrase did not yield a valid key.
extern const base::Error ErrWrongPassphrase;
// A well-formed signature that does not match the data and key.
extern const base::Error ErrBadSignature;

// The bcrypt round count accepted in openssh-key-v1 files by default. ssh-keygen uses 16
// (-a raises it); the cap bounds the work an untrusted file can demand (about 2^16 bcrypt
// hashes per 32 bytes of key material, minutes at most).
inline constexpr uint32_t kMaxKdfRounds = 1u << 16;

struct PublicKeyImpl;
struct SignerImpl;
struct KeyAccess;

struct VerifyOptions {
  // When not empty, the signature must use exactly this algorithm (the one negotiated for a
  // host key, or the one a client named in its request).
  std::string_view algorithm;
  // Accepts SHA-1 "ssh-rsa" signatures; off by default because SHA-1 is broken.
  bool allowSha1 = false;
};

// A parsed public key. Cheap to copy; immutable; safe to share between threads. The
// default-constructed key is empty (false in a boolean context).
class PublicKey {
 public:
  PublicKey() = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // The key type name ("ssh-ed25519", "ecdsa-sha2-nistp256", ..., "ssh-rsa").
  const std::string& type() const;
  // The wire encoding (RFC 4253 section 6.6).
  const Bytes& blob() const;
  // The signature algorithms this key can verify: the key type itself, or for RSA
  // rsa-sha2-512 and rsa-sha2-256 (SHA-1 left out).
  std::vector<std::string> signatureAlgorithms() const;

  // Checks `signature` (string algorithm, string signature) over `data`. Returns the empty
  // error when it is valid, ErrBadSignature when it does not match, another error when it
  // is malformed or uses an algorithm the key or `options` do not allow.
  base::Error verify(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                     const VerifyOptions& options = {}) const;

  // Keys are equal when their blobs are.
  friend bool operator==(const PublicKey& a, const PublicKey& b);

 private:
  friend struct KeyAccess;
  explicit PublicKey(std::shared_ptr<const PublicKeyImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const PublicKeyImpl> impl_;
};

// Parses a public key blob strictly: a known type, valid values (curve points on the curve,
// RSA moduli of 1024 to 16384 bits with an odd exponent), canonical encoding, no trailing
// bytes.
base::Result<PublicKey> parsePublicKey(std::span<const uint8_t> blob);

// "ssh-ed25519 AAAA... comment" (no comment part when `comment` is empty; no line end).
std::string authorizedKeyLine(const PublicKey& key, std::string_view comment = {});
// "SHA256:" and the unpadded Base64 of the blob's SHA-256, as ssh-keygen -l shows it.
std::string fingerprintSHA256(const PublicKey& key);

// One key line of an authorized_keys (or known_hosts-like) text.
struct AuthorizedKey {
  PublicKey key;
  // The text after the Base64 field, trimmed; may contain blanks.
  std::string comment;
  // The comma-separated field before the key type, one entry each, as written (quoted values
  // keep their quotes and escapes). For a known_hosts line these are the host patterns.
  std::vector<std::string> options;
  // The input after the line that held the key.
  std::string rest;
};

// Parses the first line of `text` that holds a key. Blank lines, lines beginning with "#"
// and lines without a recognised key type are skipped; CRLF line ends are accepted. A line
// whose key field is broken (bad Base64, a blob that does not parse or whose type differs
// from the line's) is an error, as is text without any key ("ssh: no key found").
base::Result<AuthorizedKey> parseAuthorizedKey(std::string_view text);
// Every key line of `text`; `rest` stays empty. The first broken line fails the whole text,
// with its line number in the message; lines without a recognised key type are skipped.
base::Result<std::vector<AuthorizedKey>> parseAuthorizedKeys(std::string_view text);

// Signing by whoever holds a private key outside this process (an SSH agent).
class SigningService {
 public:
  virtual ~SigningService() = default;
  // The signature blob (string algorithm, string signature) by `key` over `data`, already
  // checked against `key`.
  virtual base::Result<Bytes> sign(const PublicKey& key, std::span<const uint8_t> data,
                                   std::string_view algorithm) const = 0;
};

// A private key that signs: held by OpenSSL in this process (from a key file), or by a
// SigningService (see delegatedSigner). Cheap to copy (shared, immutable); the private material
// lives in OpenSSL and is freed (and wiped) with the last copy.
class Signer {
 public:
  Signer() = default;

  explicit operator bool() const { return impl_ != nullptr; }
  const PublicKey& publicKey() const;
  // Signature algorithms this key can make, preferred first (RSA: rsa-sha2-512,
  // rsa-sha2-256).
  std::vector<std::string> algorithms() const;
  // Signs `data`; the result is the signature blob (string algorithm, string signature).
  // An empty `algorithm` means the first of algorithms().
  base::Result<Bytes> sign(std::span<const uint8_t> data, std::string_view algorithm = {}) const;

 private:
  friend struct KeyAccess;
  explicit Signer(std::shared_ptr<const SignerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const SignerImpl> impl_;
};

// Parses a private key file: "-----BEGIN OPENSSH PRIVATE KEY-----" (unencrypted, or with kdf
// bcrypt and cipher aes128/192/256-ctr, aes128/192/256-cbc, aes128/256-gcm@openssh.com or
// chacha20-poly1305@openssh.com), or PEM "RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE
// KEY", "ENCRYPTED PRIVATE KEY" (legacy "Proc-Type: 4,ENCRYPTED" included). An encrypted key
// without `passphrase` gives ErrPassphraseMissing; a wrong one gives ErrWrongPassphrase.
// A passphrase given for an unencrypted key is ignored. bcrypt round counts above
// `maxKdfRounds` are refused.
base::Result<Signer> parsePrivateKey(std::span<const uint8_t> file,
                                     std::optional<std::string_view> passphrase = std::nullopt,
                                     uint32_t maxKdfRounds = kMaxKdfRounds);
base::Result<Signer> parsePrivateKey(std::string_view file,
                                     std::optional<std::string_view> passphrase = std::nullopt,
                                     uint32_t maxKdfRounds = kMaxKdfRounds);

// A Signer for `key` whose signatures `service` makes; the private half never enters this
// process, and the signer cannot be written to a file.
Signer delegatedSigner(PublicKey key, std::shared_ptr<const SigningService> service);

// The public key that an openssh-key-v1 file keeps in the clear (also when its private part
// is encrypted), read without a passphrase. PEM files carry none: an error.
base::Result<PublicKey> privateKeyFilePublicKey(std::string_view file);

// A new random Ed25519 key. Aborts only when the system's random source fails.
Signer generateEd25519();

// The key as an unencrypted openssh-key-v1 file, PEM-armored as ssh-keygen writes it (70
// columns, final line end). The text holds the private key: wipe it when done.
base::Result<std::string> marshalOpenSSHPrivateKey(const Signer& signer,
                                                   std::string_view comment = {});

}  // namespace ssh
