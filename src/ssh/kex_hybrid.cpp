// The post-quantum hybrid key exchanges (draft-ietf-sshm-mlkem-hybrid-kex,
// draft-ietf-sshm-ntruprime-ssh): the client sends its KEM public key followed by its X25519
// key; the server answers with the KEM ciphertext followed by its X25519 key; K is
// HASH(KEM secret || X25519 secret), written as a string (not an mpint) wherever K is used.
#include <fmt/format.h>

#include "ssh/kem_util.h"
#include "ssh/kex_internal.h"
#include "ssh/mlkem768.h"
#include "ssh/sntrup761.h"

namespace ssh::kexdetail {
namespace {

// A KEM behind a uniform interface: sizes and the three operations.
struct Kem {
  size_t publicKeySize;
  size_t secretKeySize;
  size_t ciphertextSize;
  bool (*keyGen)(uint8_t* pk, uint8_t* sk);
  // False when the public key is refused (wrong length, or a failed check).
  bool (*encapsulate)(std::span<const uint8_t> pk, uint8_t* ct, uint8_t* ss);
  // The raw pointers carry no length: callers must supply buffers of the sizes above, and 32 bytes
  // for ss, because the wrappers below build fixed-size spans on them without a check. Only the
  // peer's value arrives as a span with its own length.
  bool (*decapsulate)(const uint8_t* sk, std::span<const uint8_t> ct, uint8_t* ss);
  const char* publicKeyRefused;
};

constexpr size_t kKemSecretSize = 32;

// The lambdas capture nothing, so they convert to the plain function pointers of Kem; they only
// adapt pointers to the span types the implementation takes.
const Kem kMlKem768 = {
    mlkem768::kEncapsKeySize,
    mlkem768::kDecapsKeySize,
    mlkem768::kCiphertextSize,
    [](uint8_t* pk, uint8_t* sk) {
      return mlkem768::keyGen(mlkem768::EncapsKey(pk, mlkem768::kEncapsKeySize),
                              mlkem768::DecapsKey(sk, mlkem768::kDecapsKeySize));
    },
    [](std::span<const uint8_t> pk, uint8_t* ct, uint8_t* ss) {
      return mlkem768::encapsulate(pk, mlkem768::Ciphertext(ct, mlkem768::kCiphertextSize),
                                   mlkem768::SharedSecret(ss, kKemSecretSize));
    },
    [](const uint8_t* sk, std::span<const uint8_t> ct, uint8_t* ss) {
      return mlkem768::decapsulate(std::span<const uint8_t>(sk, mlkem768::kDecapsKeySize), ct,
                                   mlkem768::SharedSecret(ss, kKemSecretSize));
    },
    "the ML-KEM encapsulation key fails the modulus check",
};

const Kem kSntrup761 = {
    sntrup761::kPublicKeySize,
    sntrup761::kSecretKeySize,
    sntrup761::kCiphertextSize,
    [](uint8_t* pk, uint8_t* sk) {
      return sntrup761::keyGen(
          std::span<uint8_t, sntrup761::kPublicKeySize>(pk, sntrup761::kPublicKeySize),
          std::span<uint8_t, sntrup761::kSecretKeySize>(sk, sntrup761::kSecretKeySize));
    },
    [](std::span<const uint8_t> pk, uint8_t* ct, uint8_t* ss) {
      return sntrup761::encapsulate(
          pk, std::span<uint8_t, sntrup761::kCiphertextSize>(ct, sntrup761::kCiphertextSize),
          std::span<uint8_t, kKemSecretSize>(ss, kKemSecretSize));
    },
    [](const uint8_t* sk, std::span<const uint8_t> ct, uint8_t* ss) {
      return sntrup761::decapsulate(
          std::span<const uint8_t, sntrup761::kSecretKeySize>(sk, sntrup761::kSecretKeySize), ct,
          std::span<uint8_t, kKemSecretSize>(ss, kKemSecretSize));
    },
    "the sntrup761 public key was refused",
};

struct HybridMethod {
  std::string_view name;
  const Kem& kem;
  HashAlg hash;
};

// The two sntrup761 names select the same KEM and hash, so they differ only in the name they
// report.
const HybridMethod kHybrids[] = {
    {"mlkem768x25519-sha256", kMlKem768, HashAlg::Sha256},
    {"sntrup761x25519-sha512", kSntrup761, HashAlg::Sha512},
    {"sntrup761x25519-sha512@openssh.com", kSntrup761, HashAlg::Sha512},
};

// One exchange, for one role. A client object is usable after makeClientKey has filled sk_ and
// pub_. A server object has an empty pub_ until sharedSecret has processed the client's value, so
// on that side ourPublic has to be read afterwards, as runServerKex does.
class HybridKex final : public KexMethod {
 public:
  HybridKex(const HybridMethod& m, KexRole role, X25519Key x)
      : m_(m), role_(role), x_(std::move(x)) {}

  std::string_view name() const override { return m_.name; }
  HashAlg hash() const override { return m_.hash; }
  PublicEncoding publicEncoding() const override { return PublicEncoding::String; }
  const Bytes& ourPublic() const override { return pub_; }

  // Client: the KEM key pair and C_INIT = pk || X25519 key.
  base::Error makeClientKey() {
    const Kem& kem = m_.kem;
    sk_ = SecretBytes(kem.secretKeySize);
    pub_.resize(kem.publicKeySize);
    if (!kem.keyGen(pub_.data(), sk_.data()))
      return cryptoError(fmt::format("{} key generation", m_.name));
    // The X25519 key goes last, since the server splits the value at the KEM public key size: for
    // ML-KEM-768 that is 1184 bytes, then 32, 1216 in all.
    pub_.insert(pub_.end(), x_.publicKey().begin(), x_.publicKey().end());
    return base::Error();
  }

  base::Result<SecretBytes> sharedSecret(std::span<const uint8_t> peer) override {
    const Kem& kem = m_.kem;
    const bool client = role_ == KexRole::Client;
    // The peer's value leads with what the other role produces: a client receives a ciphertext, a
    // server a public key. For ML-KEM-768 a client thus expects 1088 + 32 = 1120 bytes. The exact
    // size check keeps the split below in bounds.
    const size_t kemPart = client ? kem.ciphertextSize : kem.publicKeySize;
    if (peer.size() != kemPart + X25519Key::kSize) {
      return base::Error::New(fmt::format("ssh: {}: the {} value has {} bytes, expected {}",
                                          m_.name, client ? "server's" : "client's", peer.size(),
                                          kemPart + X25519Key::kSize));
    }
    // A filled pub_ shows that this server object has already encapsulated once; a second run
    // would replace the ciphertext that ourPublic returned.
    if (!client && !pub_.empty()) return base::Error::New("ssh: hybrid key exchange reused");
    auto kemValue = peer.first(kemPart);
    // X25519 runs before the KEM, so a refused peer key leaves sk_ and pub_ as they were.
    auto x = x_.agree(peer.subspan(kemPart));
    if (!x) {
      return base::Error::New(fmt::format(
          "ssh: {}: X25519 key agreement refused: low-order or invalid peer key", m_.name));
    }

    SecretBytes kemSecret(kKemSecretSize);
    if (client) {
      if (sk_.empty()) return base::Error::New("ssh: hybrid key exchange reused");
      bool ok = kem.decapsulate(sk_.data(), kemValue, kemSecret.data());
      // Wiped before the result is looked at, so the KEM private key does not outlive a failed
      // decapsulation either.
      sk_.wipe();
      if (!ok) return cryptoError(fmt::format("{} decapsulation", m_.name));
    } else {
      Bytes ct(kem.ciphertextSize);
      if (!kem.encapsulate(kemValue, ct.data(), kemSecret.data())) {
        return base::Error::New(fmt::format("ssh: {}: {}", m_.name, kem.publicKeyRefused));
      }
      ct.insert(ct.end(), x_.publicKey().begin(), x_.publicKey().end());
      // Stored only once encapsulation has succeeded, so a refused key leaves pub_ empty.
      pub_ = std::move(ct);
    }

    // K = string(HASH(kem secret || x25519 secret)), built in place so no unwiped copy exists.
    const size_t hlen = hashLength(m_.hash);
    SecretBytes k(4 + hlen);
    // A big-endian 32-bit length: hlen is 32 or 64, so the three upper bytes are zero and the last
    // is 0x20 or 0x40.
    k[0] = k[1] = k[2] = 0;
    k[3] = static_cast<uint8_t>(hlen);
    // Everything but Sha256 maps to Sha512 here, so a table row with another hash would need its
    // own case.
    bool ok = kem::hash(m_.hash == HashAlg::Sha256 ? kem::Digest::Sha256 : kem::Digest::Sha512,
                        {kemSecret.span(), x->span()}, k.span().subspan(4));
    if (!ok) return cryptoError(fmt::format("{} shared secret hash", m_.name));
    return k;
  }

 private:
  const HybridMethod& m_;
  KexRole role_;
  X25519Key x_;
  SecretBytes sk_;
  Bytes pub_;
};

}  // namespace

base::Result<std::unique_ptr<KexMethod>> newHybrid(std::string_view name, KexRole role) {
  for (const auto& m : kHybrids) {
    if (m.name != name) continue;
    auto x = X25519Key::generate();
    if (!x) return x.error();
    auto kex = std::make_unique<HybridKex>(m, role, std::move(*x));
    if (role == KexRole::Client) {
      // Must run before the object is handed out: runClientKex sends ourPublic before it ever
      // calls sharedSecret.
      if (base::Error err = kex->makeClientKey()) return err;
    }
    return std::unique_ptr<KexMethod>(std::move(kex));
  }
  return base::Error::New("ssh: unknown hybrid key exchange method");
}

}  // namespace ssh::kexdetail
