// Key-exchange methods: the post-quantum hybrids mlkem768x25519-sha256 and
// sntrup761x25519-sha512 (a KEM combined with X25519), ephemeral Diffie-Hellman over X25519
// (RFC 8731), NIST curves (RFC 5656) and the RFC 3526 MODP groups (RFC 8268), plus the
// KEX_*_INIT/REPLY messages they share. One object serves one exchange in one role.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/secret.h"
#include "ssh/wire.h"

namespace ssh {

enum class HashAlg { Sha256, Sha384, Sha512 };

// Digest length in bytes.
size_t hashLength(HashAlg h);
// Computes the digest of the concatenation of `parts`.
Bytes hashOf(HashAlg h, std::initializer_list<std::span<const uint8_t>> parts);

// Which side of the exchange a method object plays. Diffie-Hellman methods do not care; a
// KEM-based method makes a key pair as client and encapsulates to it as server.
enum class KexRole { Client, Server };

// How a method's public values are written in its INIT/REPLY messages and in the exchange
// hash: an mpint for finite-field DH (e, f), a string for the curves (Q_C, Q_S).
enum class PublicEncoding { Mpint, String };

class KexMethod {
 public:
  virtual ~KexMethod() = default;

  virtual std::string_view name() const = 0;
  virtual HashAlg hash() const = 0;
  virtual PublicEncoding publicEncoding() const = 0;
  // Our ephemeral public value, raw: a 32-byte X25519 key, an uncompressed SEC1 point, the
  // big-endian magnitude of the DH value, or for a hybrid the KEM public key (client) or
  // ciphertext (server) followed by the X25519 key. A hybrid server's value is empty until
  // sharedSecret has run.
  virtual const Bytes& ourPublic() const = 0;
  // The shared secret K from the peer's raw public value, already encoded as it enters the
  // exchange hash and key derivation (length prefix included): an mpint, or for the hybrids
  // a string holding the hash of the KEM secret and the X25519 secret. Refuses invalid peer
  // values and degenerate results.
  virtual base::Result<SecretBytes> sharedSecret(std::span<const uint8_t> peerPublic) = 0;
};

// A new method object with a fresh ephemeral key, or an error for an unknown name.
base::Result<std::unique_ptr<KexMethod>> makeKex(std::string_view name,
                                                 KexRole role = KexRole::Client);
bool isKexSupported(std::string_view name);
// The supported methods in our order of preference: the post-quantum hybrids first (ML-KEM,
// then sntrup761 under both names), then OpenSSH 9's classical order.
const std::vector<std::string>& supportedKexAlgorithms();

// Appends a public value in the method's encoding.
void writePublic(Writer& w, PublicEncoding enc, std::span<const uint8_t> value);
// Reads a public value in the method's encoding (an mpint comes back as its magnitude).
bool readPublic(Reader& r, PublicEncoding enc, Bytes& value);

// SSH_MSG_KEXDH_INIT / SSH_MSG_KEX_ECDH_INIT: the client's public value.
Bytes marshalKexDhInit(PublicEncoding enc, std::span<const uint8_t> clientPublic);
base::Result<Bytes> parseKexDhInit(PublicEncoding enc, std::span<const uint8_t> payload);

// SSH_MSG_KEXDH_REPLY / SSH_MSG_KEX_ECDH_REPLY.
struct KexDhReply {
  Bytes hostKey;       // K_S, the server's public host key blob
  Bytes serverPublic;  // f or Q_S, raw
  Bytes signature;     // signature blob over the exchange hash
};
Bytes marshalKexDhReply(PublicEncoding enc, const KexDhReply& reply);
base::Result<KexDhReply> parseKexDhReply(PublicEncoding enc, std::span<const uint8_t> payload);

}  // namespace ssh
