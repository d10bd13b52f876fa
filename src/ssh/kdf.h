// The exchange hash H and the session key derivation of RFC 4253 sections 7.2 and 8 (with the
// public-value encodings of RFC 5656 and RFC 8731).
#pragma once

#include <span>
#include <string_view>

#include "ssh/kex_methods.h"
#include "ssh/secret.h"
#include "ssh/wire.h"

namespace ssh {

// H = HASH(V_C || V_S || I_C || I_S || K_S || client public || server public || K), each
// item in its wire encoding. Versions exclude CR LF; the KEXINITs are the payloads as sent
// (starting with the message number); the public values are raw and written in `enc`;
// `sharedSecret` is K already mpint-encoded (as KexMethod::sharedSecret returns it).
Bytes exchangeHash(HashAlg hash, PublicEncoding enc, std::string_view clientVersion,
                   std::string_view serverVersion, std::span<const uint8_t> clientKexInit,
                   std::span<const uint8_t> serverKexInit, std::span<const uint8_t> hostKeyBlob,
                   std::span<const uint8_t> clientPublic, std::span<const uint8_t> serverPublic,
                   std::span<const uint8_t> sharedSecret);
// The same with the hash and encoding of `method`.
Bytes exchangeHash(const KexMethod& method, std::string_view clientVersion,
                   std::string_view serverVersion, std::span<const uint8_t> clientKexInit,
                   std::span<const uint8_t> serverKexInit, std::span<const uint8_t> hostKeyBlob,
                   std::span<const uint8_t> clientPublic, std::span<const uint8_t> serverPublic,
                   std::span<const uint8_t> sharedSecret);

// Key material of `length` bytes: K1 = HASH(K || H || letter || session_id), extended by
// Kn = HASH(K || H || K1 || ... || Kn-1). `sharedSecret` is the mpint-encoded K. Empty only
// when the digest itself fails (out of memory).
SecretBytes deriveKey(HashAlg hash, std::span<const uint8_t> sharedSecret,
                      std::span<const uint8_t> exchangeHash, char letter,
                      std::span<const uint8_t> sessionId, size_t length);

// The lengths one direction's cipher and MAC need (zero for what is unused, e.g. the MAC key
// with an AEAD cipher).
struct KeySizes {
  size_t ivLength = 0;
  size_t keyLength = 0;
  size_t macKeyLength = 0;
};
struct DirectionKeys {
  SecretBytes iv;
  SecretBytes key;
  SecretBytes macKey;
};
struct SessionKeys {
  DirectionKeys clientToServer;  // letters A, C, E
  DirectionKeys serverToClient;  // letters B, D, F
};
SessionKeys deriveSessionKeys(HashAlg hash, std::span<const uint8_t> sharedSecret,
                              std::span<const uint8_t> exchangeHash,
                              std::span<const uint8_t> sessionId, const KeySizes& clientToServer,
                              const KeySizes& serverToClient);

}  // namespace ssh
