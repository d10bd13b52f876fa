/*
 * Finds key-exchange methods by name in one static table, and encodes and decodes the init and
 * reply messages that carry their public values. makeKex, isKexSupported and
 * supportedKexAlgorithms walk the same table, so the names we offer and the names we can look up
 * cannot drift apart. The message functions share writePublic and readPublic, and the caller has
 * to pass the encoding that belongs to the method in use.
 */
#include "ssh/kex_methods.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "ssh/kex_internal.h"
#include "ssh/messages.h"

namespace ssh {
namespace kexdetail {

const evp_md_st* evpMd(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256:
      return EVP_sha256();
    case HashAlg::Sha384:
      return EVP_sha384();
    case HashAlg::Sha512:
      return EVP_sha512();
  }
  // A new HashAlg value needs its own case above; without one it would end up here and be hashed
  // with SHA-256.
  return EVP_sha256();
}

SecretBytes mpintSecret(std::span<const uint8_t> magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  // Leading zeros are dropped and a zero byte goes in front when the top bit is set, since an
  // mpint is signed. For example, 00 80 becomes 00 00 00 02 00 80, while an empty or all-zero
  // magnitude becomes just the length 00 00 00 00.
  auto m = magnitude.subspan(i);
  size_t pad = (!m.empty() && (m[0] & 0x80)) ? 1 : 0;
  size_t len = m.size() + pad;
  SecretBytes out(4 + len);
  out[0] = uint8_t(len >> 24);
  out[1] = uint8_t(len >> 16);
  out[2] = uint8_t(len >> 8);
  out[3] = uint8_t(len);
  // The pad byte at out[4] is not written here, so this relies on SecretBytes starting out zeroed.
  std::copy(m.begin(), m.end(), out.data() + 4 + pad);
  return out;
}

base::Error cryptoError(std::string_view what) {
  ERR_clear_error();
  return base::Error::New(fmt::format("ssh: {} failed", what));
}

}  // namespace kexdetail

size_t hashLength(HashAlg h) { return static_cast<size_t>(EVP_MD_get_size(kexdetail::evpMd(h))); }

// The parts are fed in without separators, so {"ab", "c"} and {"a", "bc"} give the same digest.
// Callers that need the boundaries to count must include length prefixes in the parts.
Bytes hashOf(HashAlg h, std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out(hashLength(h));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // After one failed step the rest are skipped through `ok`, but control still reaches the free
  // call, which accepts null.
  bool ok = ctx && EVP_DigestInit_ex(ctx, kexdetail::evpMd(h), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  // Digest failures only happen when memory runs out; an empty result makes every later
  // comparison or signature check fail.
  if (!ok) out.clear();
  return out;
}

namespace {

// The shared signature lets the hybrids, which need the role, sit in one table with methods that
// ignore it.
struct KexEntry {
  std::string_view name;
  base::Result<std::unique_ptr<KexMethod>> (*make)(std::string_view, KexRole);
};

// The fixed-scalar argument is left at its default, so a method made through the table draws a
// random key.
base::Result<std::unique_ptr<KexMethod>> makeX25519(std::string_view name, KexRole) {
  return kexdetail::newCurve25519(name);
}
base::Result<std::unique_ptr<KexMethod>> makeEcdh(std::string_view name, KexRole) {
  return kexdetail::newEcdh(name);
}
base::Result<std::unique_ptr<KexMethod>> makeModpDh(std::string_view name, KexRole) {
  return kexdetail::newModpDh(name);
}

// In preference order: the hybrids first, so that recorded traffic stays safe against a
// future quantum computer whenever the peer has one; then OpenSSH 9's classical order, minus
// the methods we lack, for peers without a hybrid.
const KexEntry kMethods[] = {
    {"mlkem768x25519-sha256", kexdetail::newHybrid},
    {"sntrup761x25519-sha512", kexdetail::newHybrid},
    {"sntrup761x25519-sha512@openssh.com", kexdetail::newHybrid},
    {"curve25519-sha256", makeX25519},
    {"curve25519-sha256@libssh.org", makeX25519},
    {"ecdh-sha2-nistp256", makeEcdh},
    {"ecdh-sha2-nistp384", makeEcdh},
    {"ecdh-sha2-nistp521", makeEcdh},
    {"diffie-hellman-group16-sha512", makeModpDh},
    {"diffie-hellman-group14-sha256", makeModpDh},
};

}  // namespace

base::Result<std::unique_ptr<KexMethod>> makeKex(std::string_view name, KexRole role) {
  for (const auto& m : kMethods) {
    if (m.name == name) return m.make(name, role);
  }
  return base::Error::New(fmt::format("ssh: unsupported key exchange method {}", name));
}

bool isKexSupported(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return true;
  }
  return false;
}

const std::vector<std::string>& supportedKexAlgorithms() {
  // Built once, on the first call; the returned reference stays valid afterwards.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& m : kMethods) v.emplace_back(m.name);
    return v;
  }();
  return names;
}

void writePublic(Writer& w, PublicEncoding enc, std::span<const uint8_t> value) {
  if (enc == PublicEncoding::Mpint) {
    w.mpint(value);
  } else {
    w.string(value);
  }
}

bool readPublic(Reader& r, PublicEncoding enc, Bytes& value) {
  return enc == PublicEncoding::Mpint ? r.mpint(value) : r.string(value);
}

Bytes marshalKexDhInit(PublicEncoding enc, std::span<const uint8_t> clientPublic) {
  Writer w;
  w.byte(kMsgKexDhInit);
  writePublic(w, enc, clientPublic);
  return std::move(w).take();
}

base::Result<Bytes> parseKexDhInit(PublicEncoding enc, std::span<const uint8_t> payload) {
  Reader r(payload);
  uint8_t type = 0;
  Bytes value;
  // The reads run left to right and stop at the first failure, so the operand order is the message
  // layout. The final r.empty() refuses trailing bytes.
  if (!r.byte(type) || type != kMsgKexDhInit || !readPublic(r, enc, value) || !r.empty()) {
    return base::Error::New("ssh: malformed key exchange init message");
  }
  return value;
}

Bytes marshalKexDhReply(PublicEncoding enc, const KexDhReply& reply) {
  Writer w;
  w.byte(kMsgKexDhReply).string(reply.hostKey);
  writePublic(w, enc, reply.serverPublic);
  w.string(reply.signature);
  return std::move(w).take();
}

base::Result<KexDhReply> parseKexDhReply(PublicEncoding enc, std::span<const uint8_t> payload) {
  Reader r(payload);
  uint8_t type = 0;
  KexDhReply reply;
  // Only the framing is checked here. Verifying the signature and judging the host key and public
  // value are left to the caller.
  if (!r.byte(type) || type != kMsgKexDhReply || !r.string(reply.hostKey) ||
      !readPublic(r, enc, reply.serverPublic) || !r.string(reply.signature) || !r.empty()) {
    return base::Error::New("ssh: malformed key exchange reply message");
  }
  return reply;
}

}  // namespace ssh
