/*
 * Computes the hash that binds a key exchange together and expands it into the keys for both
 * directions. exchangeHash() digests the two sides' versions, KEXINIT messages, host key, public
 * values and shared secret; deriveKey() then stretches that secret and hash into one key of a
 * requested length. deriveSessionKeys() calls it six times with different letters. The shared
 * secret is hashed exactly as passed, so it must already be in its wire encoding.
 */
#include "ssh/kdf.h"

#include <openssl/evp.h>

#include "ssh/kex_internal.h"

namespace ssh {

Bytes exchangeHash(HashAlg hash, PublicEncoding enc, std::string_view clientVersion,
                   std::string_view serverVersion, std::span<const uint8_t> clientKexInit,
                   std::span<const uint8_t> serverKexInit, std::span<const uint8_t> hostKeyBlob,
                   std::span<const uint8_t> clientPublic, std::span<const uint8_t> serverPublic,
                   std::span<const uint8_t> sharedSecret) {
  // Everything but K is public; K is last, so it goes straight into the digest and never
  // into a growing buffer.
  Writer w;
  // The field order is fixed by the protocol and is client first in either role. Both peers must
  // hash identical bytes, or the host key signature over the result fails to verify.
  w.string(clientVersion).string(serverVersion).string(clientKexInit).string(serverKexInit);
  w.string(hostKeyBlob);
  writePublic(w, enc, clientPublic);
  writePublic(w, enc, serverPublic);
  return hashOf(hash, {w.bytes(), sharedSecret});
}

Bytes exchangeHash(const KexMethod& method, std::string_view clientVersion,
                   std::string_view serverVersion, std::span<const uint8_t> clientKexInit,
                   std::span<const uint8_t> serverKexInit, std::span<const uint8_t> hostKeyBlob,
                   std::span<const uint8_t> clientPublic, std::span<const uint8_t> serverPublic,
                   std::span<const uint8_t> sharedSecret) {
  return exchangeHash(method.hash(), method.publicEncoding(), clientVersion, serverVersion,
                      clientKexInit, serverKexInit, hostKeyBlob, clientPublic, serverPublic,
                      sharedSecret);
}

// The first block is HASH(K || H || letter || session id), and each later one is HASH(K || H ||
// all earlier blocks). With a 32-byte digest, a length of 40 needs (40 + 31) / 32 = 2 blocks,
// giving 64 bytes cut to 40. The session id is the first exchange's hash and stays the same across
// rekeys, while `exchangeHash` changes.
SecretBytes deriveKey(HashAlg hash, std::span<const uint8_t> sharedSecret,
                      std::span<const uint8_t> exchangeHash, char letter,
                      std::span<const uint8_t> sessionId, size_t length) {
  const EVP_MD* md = kexdetail::evpMd(hash);
  const size_t dlen = hashLength(hash);
  // Whole digests are produced, then the tail beyond `length` is wiped away.
  const size_t blocks = length == 0 ? 0 : (length + dlen - 1) / dlen;
  SecretBytes out(blocks * dlen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr;
  const uint8_t x = static_cast<uint8_t>(letter);
  for (size_t i = 0; ok && i < blocks; ++i) {
    ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, sharedSecret.data(), sharedSecret.size()) == 1 &&
         EVP_DigestUpdate(ctx, exchangeHash.data(), exchangeHash.size()) == 1;
    if (i == 0) {
      ok = ok && EVP_DigestUpdate(ctx, &x, 1) == 1 &&
           EVP_DigestUpdate(ctx, sessionId.data(), sessionId.size()) == 1;
    } else {
      // Reads the i * dlen bytes finished so far; the new digest is written right after them, so
      // input and output never overlap.
      ok = ok && EVP_DigestUpdate(ctx, out.data(), i * dlen) == 1;
    }
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data() + i * dlen, &n) == 1 && n == dlen;
  }
  EVP_MD_CTX_free(ctx);
  // Failure is reported as an empty result, which is also what a length of 0 gives, so a caller
  // distinguishes them by the length it asked for.
  if (!ok) return SecretBytes();
  out.truncate(length);
  return out;
}

SessionKeys deriveSessionKeys(HashAlg hash, std::span<const uint8_t> sharedSecret,
                              std::span<const uint8_t> exchangeHash,
                              std::span<const uint8_t> sessionId, const KeySizes& c2s,
                              const KeySizes& s2c) {
  auto d = [&](char letter, size_t n) {
    return deriveKey(hash, sharedSecret, exchangeHash, letter, sessionId, n);
  };
  SessionKeys k;
  // The letters are fixed by RFC 4253: A, C and E serve client to server, B, D and F the reverse.
  // Both ends use the same assignment, whichever role they play. A length of 0 leaves that part
  // empty.
  k.clientToServer.iv = d('A', c2s.ivLength);
  k.serverToClient.iv = d('B', s2c.ivLength);
  k.clientToServer.key = d('C', c2s.keyLength);
  k.serverToClient.key = d('D', s2c.keyLength);
  k.clientToServer.macKey = d('E', c2s.macKeyLength);
  k.serverToClient.macKey = d('F', s2c.macKeyLength);
  return k;
}

}  // namespace ssh
