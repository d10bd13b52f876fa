// diffie-hellman-group14-sha256 and diffie-hellman-group16-sha512 (RFC 8268) over the MODP
// groups of RFC 3526, generator 2.
#include <openssl/bn.h>
#include <openssl/err.h>

#include "ssh/kex_internal.h"

namespace ssh::kexdetail {
namespace {

// Runs finite-field Diffie-Hellman over a table of fixed groups. newModpDh looks the method name
// up, draws a private exponent x, computes the public value 2^x mod p and hands p and x to a
// ModpDhKex, which frees them. sharedSecret then range-checks the peer's value f and returns f^x
// mod p as an mpint. Both exponentiations use the constant-time routine because x is secret.
struct Group {
  std::string_view kexName;
  BIGNUM* (*prime)(BIGNUM*);
  // Twice the bits of the strongest symmetric key we may derive (256) for group 14, and twice
  // the SHA-512 output for group 16: comfortably above the groups' own strength.
  int exponentBits;
  HashAlg hash;
};

const Group kGroups[] = {
    {"diffie-hellman-group14-sha256", BN_get_rfc3526_prime_2048, 512, HashAlg::Sha256},
    {"diffie-hellman-group16-sha512", BN_get_rfc3526_prime_4096, 1024, HashAlg::Sha512},
};

class ModpDhKex final : public KexMethod {
 public:
  ModpDhKex(const Group& g, BIGNUM* p, BIGNUM* x, Bytes pub)
      : group_(g), p_(p), x_(x), pub_(std::move(pub)) {}
  ~ModpDhKex() override {
    BN_free(p_);
    BN_clear_free(x_);
  }
  ModpDhKex(const ModpDhKex&) = delete;
  ModpDhKex& operator=(const ModpDhKex&) = delete;

  std::string_view name() const override { return group_.kexName; }
  HashAlg hash() const override { return group_.hash; }
  PublicEncoding publicEncoding() const override { return PublicEncoding::Mpint; }
  const Bytes& ourPublic() const override { return pub_; }

  base::Result<SecretBytes> sharedSecret(std::span<const uint8_t> peer) override {
    static const base::Error kRange =
        base::Error::New("ssh: DH peer public value out of range (must be 1 < f < p-1)");
    size_t pBytes = static_cast<size_t>(BN_num_bytes(p_));
    // Leading zeros carry no value, so they are dropped before the length check: a 257-byte value
    // starting with 00 still fits the 256-byte prime of group 14. The check also bounds the length
    // before it is cast to int.
    size_t skip = 0;
    while (skip < peer.size() && peer[skip] == 0) ++skip;
    if (peer.size() - skip > pBytes) return kRange;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* f = BN_bin2bn(peer.data() + skip, static_cast<int>(peer.size() - skip), nullptr);
    BIGNUM* pMinus1 = BN_dup(p_);
    BIGNUM* k = BN_new();
    // Failure is the default: allocation, exponentiation or padding errors fall through with this
    // value, so the frees below run on every path past this point.
    base::Result<SecretBytes> result = cryptoError("DH key agreement");
    if (ctx && f && pMinus1 && k && BN_sub_word(pMinus1, 1) == 1) {
      // 0, 1 and p-1 (and anything beyond) would force K into {0, 1, p-1}.
      if (BN_cmp(f, BN_value_one()) <= 0 || BN_cmp(f, pMinus1) >= 0) {
        result = kRange;
      } else if (BN_mod_exp_mont_consttime(k, f, x_, p_, ctx, nullptr) == 1) {
        SecretBytes raw(pBytes);
        // Padding to the length of p fixes the buffer at 256 or 512 bytes, whatever the size of k.
        if (BN_bn2binpad(k, raw.data(), static_cast<int>(raw.size())) ==
                static_cast<int>(raw.size()) &&
            !BN_is_one(k) && !BN_is_zero(k)) {
          result = mpintSecret(raw);
        }
      }
    }
    BN_CTX_free(ctx);
    BN_free(f);
    BN_free(pMinus1);
    BN_clear_free(k);
    ERR_clear_error();
    return result;
  }

 private:
  const Group& group_;
  BIGNUM* p_;
  BIGNUM* x_;
  Bytes pub_;
};

}  // namespace

base::Result<std::unique_ptr<KexMethod>> newModpDh(std::string_view name) {
  for (const auto& g : kGroups) {
    if (g.kexName != name) continue;
    BIGNUM* p = g.prime(nullptr);
    BIGNUM* x = BN_secure_new();
    BIGNUM* two = BN_new();
    BIGNUM* e = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    Bytes pub;
    // BN_RAND_TOP_ONE sets the highest bit, so x for group 14 has exactly 512 bits and is never
    // zero.
    bool ok = p && x && two && e && ctx && BN_set_word(two, 2) == 1 &&
              BN_priv_rand_ex(x, g.exponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, ctx) == 1;
    if (ok) {
      BN_set_flags(x, BN_FLG_CONSTTIME);
      ok = BN_mod_exp_mont_consttime(e, two, x, p, ctx, nullptr) == 1;
    }
    if (ok) {
      pub.resize(static_cast<size_t>(BN_num_bytes(e)));
      ok = BN_bn2bin(e, pub.data()) == static_cast<int>(pub.size());
    }
    BN_free(two);
    BN_free(e);
    BN_CTX_free(ctx);
    // Until the object below is built, p and x belong to this function, so a failure must free
    // them here.
    if (!ok) {
      BN_free(p);
      BN_clear_free(x);
      return cryptoError("DH key generation");
    }
    return std::unique_ptr<KexMethod>(new ModpDhKex(g, p, x, std::move(pub)));
  }
  return base::Error::New("ssh: unknown DH group");
}

}  // namespace ssh::kexdetail
