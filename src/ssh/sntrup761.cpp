// sntrup761 in R = Z[x]/(x^761 - x - 1): elements of R/q as centred int16 values, "small"
// elements (coefficients -1, 0, 1) as int8. Reductions are multiply-and-shift with a masked
// correction, the inverses run a fixed number of masked division steps, and the random
// short polynomial comes from a sorting network, so nothing branches on or indexes by a
// secret. Encoding, hashing and the ciphertext layout follow the round-3 reference
// (OpenSSH's sntrup761x25519 uses the same), so keys and ciphertexts interoperate.
#include "ssh/sntrup761.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <vector>

#include "ssh/kem_util.h"

namespace ssh::sntrup761 {
namespace {

using kem::Digest;
using kem::Wiped;

constexpr int kP = 761;
constexpr int32_t kQ = 4591;
constexpr int32_t kQ12 = (kQ - 1) / 2;
constexpr int kW = 286;
constexpr size_t kSmallBytes = (kP + 3) / 4;  // 191, also the encoded input r
constexpr size_t kRqBytes = 1158;
constexpr size_t kRoundedBytes = 1007;
constexpr size_t kHashBytes = 32;
constexpr size_t kSecretPartBytes = 2 * kSmallBytes;  // f and 1/g

static_assert(kRqBytes == kPublicKeySize);
static_assert(kRoundedBytes + kHashBytes == kCiphertextSize);
static_assert(kSecretPartBytes + kPublicKeySize + kSmallBytes + kHashBytes == kSecretKeySize);

using Fq = int16_t;
using Small = int8_t;
using PolyQ = std::array<Fq, kP>;
using PolyS = std::array<Small, kP>;

// y mod m for a constant m < 2^15: the quotient estimate is at most one short.
template <uint32_t M>
inline uint32_t ctMod(uint32_t y) {
  constexpr uint64_t kInv = (uint64_t{1} << 32) / M;
  uint32_t t = static_cast<uint32_t>((uint64_t{y} * kInv) >> 32);
  uint32_t r = y - t * M;
  uint32_t s = r - M;
  return s + ((0u - (s >> 31)) & M);
}

// x mod q, centred, for |x| < 2^26.
inline Fq fqFreeze(int32_t x) {
  uint32_t y = static_cast<uint32_t>(x + kQ12 + kQ * 16384);
  return static_cast<Fq>(static_cast<int32_t>(ctMod<kQ>(y)) - kQ12);
}

// x mod 3 in {-1, 0, 1}, for |x| < 2^20.
inline Small f3Freeze(int32_t x) {
  uint32_t y = static_cast<uint32_t>(x + 1 + 3 * (1 << 20));
  return static_cast<Small>(static_cast<int32_t>(ctMod<3>(y)) - 1);
}

// -1 when x != 0, else 0.
inline int32_t nonzeroMask(int32_t x) {
  uint32_t u = static_cast<uint32_t>(x);
  return -static_cast<int32_t>((u | (0u - u)) >> 31);
}

// -1 when x < 0, else 0.
inline int32_t negativeMask(int32_t x) { return x >> 31; }

// a^(q-2): the exponent is public, so square-and-multiply is constant time.
Fq fqRecip(Fq a) {
  int32_t result = 1, base = a;
  for (uint32_t e = kQ - 2; e; e >>= 1) {
    int32_t prod = fqFreeze(result * base);
    int32_t bit = -static_cast<int32_t>(e & 1);
    result = (prod & bit) | (result & ~bit);
    base = fqFreeze(base * base);
  }
  return static_cast<Fq>(result);
}

// Folds the product's coefficients at x^761 and above with x^761 = x + 1.
void reduceProduct(std::array<int32_t, 2 * kP - 1>& fg) {
  for (int i = 2 * kP - 2; i >= kP; --i) {
    fg[i - kP] += fg[i];
    fg[i - kP + 1] += fg[i];
  }
}

// h = f * g in R/q.
void rqMultSmall(PolyQ& h, const PolyQ& f, const PolyS& g) {
  Wiped<std::array<int32_t, 2 * kP - 1>> fg;
  for (int i = 0; i < kP; ++i) {
    const int32_t fi = f[i];
    for (int j = 0; j < kP; ++j) fg.v[i + j] += fi * g[j];
  }
  reduceProduct(fg.v);
  for (int i = 0; i < kP; ++i) h[i] = fqFreeze(fg.v[i]);
}

// h = f * g in R/3.
void r3Mult(PolyS& h, const PolyS& f, const PolyS& g) {
  Wiped<std::array<int32_t, 2 * kP - 1>> fg;
  for (int i = 0; i < kP; ++i) {
    const int32_t fi = f[i];
    for (int j = 0; j < kP; ++j) fg.v[i + j] += fi * g[j];
  }
  reduceProduct(fg.v);
  for (int i = 0; i < kP; ++i) h[i] = f3Freeze(fg.v[i]);
}

// out = 1/in in R/3; 0 on success, -1 when `in` is not invertible.
int r3Recip(PolyS& out, const PolyS& in) {
  Wiped<std::array<Small, kP + 1>> f, g, v, r;
  r.v[0] = 1;
  f.v[0] = 1;
  f.v[kP - 1] = f.v[kP] = -1;
  for (int i = 0; i < kP; ++i) g.v[kP - 1 - i] = in[i];
  int32_t delta = 1;
  for (int loop = 0; loop < 2 * kP - 1; ++loop) {
    for (int i = kP; i > 0; --i) v.v[i] = v.v[i - 1];
    v.v[0] = 0;
    const int32_t sign = -g.v[0] * f.v[0];
    const int32_t swap = negativeMask(-delta) & nonzeroMask(g.v[0]);
    delta ^= swap & (delta ^ -delta);
    delta += 1;
    for (int i = 0; i <= kP; ++i) {
      Small t = static_cast<Small>(swap & (f.v[i] ^ g.v[i]));
      f.v[i] ^= t;
      g.v[i] ^= t;
      t = static_cast<Small>(swap & (v.v[i] ^ r.v[i]));
      v.v[i] ^= t;
      r.v[i] ^= t;
    }
    for (int i = 0; i <= kP; ++i) g.v[i] = f3Freeze(g.v[i] + sign * f.v[i]);
    for (int i = 0; i <= kP; ++i) r.v[i] = f3Freeze(r.v[i] + sign * v.v[i]);
    for (int i = 0; i < kP; ++i) g.v[i] = g.v[i + 1];
    g.v[kP] = 0;
  }
  const int32_t sign = f.v[0];
  for (int i = 0; i < kP; ++i) out[i] = static_cast<Small>(sign * v.v[kP - 1 - i]);
  return nonzeroMask(delta);
}

// out = 1/(3 in) in R/q; always succeeds for the short f of key generation.
void rqRecip3(PolyQ& out, const PolyS& in) {
  Wiped<std::array<Fq, kP + 1>> f, g, v, r;
  r.v[0] = fqRecip(3);
  f.v[0] = 1;
  f.v[kP - 1] = f.v[kP] = -1;
  for (int i = 0; i < kP; ++i) g.v[kP - 1 - i] = in[i];
  int32_t delta = 1;
  for (int loop = 0; loop < 2 * kP - 1; ++loop) {
    for (int i = kP; i > 0; --i) v.v[i] = v.v[i - 1];
    v.v[0] = 0;
    const int32_t swap = negativeMask(-delta) & nonzeroMask(g.v[0]);
    delta ^= swap & (delta ^ -delta);
    delta += 1;
    for (int i = 0; i <= kP; ++i) {
      Fq t = static_cast<Fq>(swap & (f.v[i] ^ g.v[i]));
      f.v[i] ^= t;
      g.v[i] ^= t;
      t = static_cast<Fq>(swap & (v.v[i] ^ r.v[i]));
      v.v[i] ^= t;
      r.v[i] ^= t;
    }
    const int32_t f0 = f.v[0], g0 = g.v[0];
    for (int i = 0; i <= kP; ++i) g.v[i] = fqFreeze(f0 * g.v[i] - g0 * f.v[i]);
    for (int i = 0; i <= kP; ++i) r.v[i] = fqFreeze(f0 * r.v[i] - g0 * v.v[i]);
    for (int i = 0; i < kP; ++i) g.v[i] = g.v[i + 1];
    g.v[kP] = 0;
  }
  const int32_t scale = fqRecip(f.v[0]);
  for (int i = 0; i < kP; ++i) out[i] = fqFreeze(scale * v.v[kP - 1 - i]);
}

inline void minmax(uint32_t& a, uint32_t& b) {
  uint64_t d = uint64_t{b} - uint64_t{a};
  uint32_t mask = 0u - static_cast<uint32_t>(d >> 63);  // all ones when b < a
  uint32_t t = (a ^ b) & mask;
  a ^= t;
  b ^= t;
}

// Ascending bitonic sort over 1024 slots; the unused top slots hold the largest value.
void sortNetwork(std::array<uint32_t, 1024>& x) {
  constexpr size_t n = 1024;
  for (size_t k = 2; k <= n; k <<= 1) {
    for (size_t j = k >> 1; j > 0; j >>= 1) {
      for (size_t i = 0; i < n; ++i) {
        size_t l = i ^ j;
        if (l <= i) continue;
        if ((i & k) == 0) {
          minmax(x[i], x[l]);
        } else {
          minmax(x[l], x[i]);
        }
      }
    }
  }
}

bool randomWords(std::span<uint32_t> out) {
  return RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                    static_cast<int>(out.size_bytes())) == 1;
}

// A uniformly random short polynomial: exactly w coefficients +-1 in random places.
bool shortRandom(PolyS& out) {
  Wiped<std::array<uint32_t, 1024>> l;
  if (!randomWords(std::span<uint32_t>(l.v.data(), kP))) return false;
  for (int i = 0; i < kW; ++i) l.v[i] &= ~uint32_t{1};                 // low bits 0 or 2
  for (int i = kW; i < kP; ++i) l.v[i] = (l.v[i] & ~uint32_t{3}) | 1;  // low bits 1
  for (size_t i = kP; i < l.v.size(); ++i) l.v[i] = 0xffffffffu;
  sortNetwork(l.v);
  for (int i = 0; i < kP; ++i) out[i] = static_cast<Small>((l.v[i] & 3) - 1);
  return true;
}

bool smallRandom(PolyS& out) {
  Wiped<std::array<uint32_t, kP>> r;
  if (!randomWords(r.v)) return false;
  for (int i = 0; i < kP; ++i) {
    out[i] = static_cast<Small>((((r.v[i] & 0x3fffffff) * 3) >> 30) - 1);
  }
  return true;
}

// The mixed-radix encoding of values R[i] < M[i]. The byte layout depends on M only.
void encode(uint8_t*& out, const uint16_t* r, const uint16_t* m, size_t len) {
  if (len == 1) {
    uint32_t rr = r[0], mm = m[0];
    while (mm > 1) {
      *out++ = static_cast<uint8_t>(rr);
      rr >>= 8;
      mm = (mm + 255) >> 8;
    }
    return;
  }
  const size_t half = (len + 1) / 2;
  std::vector<uint16_t> r2(half), m2(half);
  size_t i = 0;
  for (; i + 1 < len; i += 2) {
    uint32_t m0 = m[i];
    uint32_t rr = r[i] + r[i + 1] * m0;
    uint32_t mm = m[i + 1] * m0;
    while (mm >= 16384) {
      *out++ = static_cast<uint8_t>(rr);
      rr >>= 8;
      mm = (mm + 255) >> 8;
    }
    r2[i / 2] = static_cast<uint16_t>(rr);
    m2[i / 2] = static_cast<uint16_t>(mm);
  }
  if (i < len) {
    r2[i / 2] = r[i];
    m2[i / 2] = m[i];
  }
  encode(out, r2.data(), m2.data(), half);
  OPENSSL_cleanse(r2.data(), r2.size() * sizeof r2[0]);
}

// The inverse of encode, for public input: every byte string decodes to values R[i] < M[i].
void decode(uint16_t* out, const uint8_t*& s, const uint16_t* m, size_t len) {
  if (len == 1) {
    if (m[0] == 1) {
      out[0] = 0;
    } else if (m[0] <= 256) {
      out[0] = static_cast<uint16_t>(s[0] % m[0]);
    } else {
      out[0] = static_cast<uint16_t>((s[0] + (uint32_t{s[1]} << 8)) % m[0]);
    }
    return;
  }
  const size_t half = (len + 1) / 2;
  std::vector<uint16_t> r2(half), m2(half), bottomR(len / 2);
  std::vector<uint32_t> bottomT(len / 2);
  size_t i = 0;
  for (; i + 1 < len; i += 2) {
    uint32_t mm = uint32_t{m[i]} * m[i + 1];
    if (mm > 256 * 16383) {
      bottomT[i / 2] = 256 * 256;
      bottomR[i / 2] = static_cast<uint16_t>(s[0] + 256 * s[1]);
      s += 2;
      m2[i / 2] = static_cast<uint16_t>((((mm + 255) >> 8) + 255) >> 8);
    } else if (mm >= 16384) {
      bottomT[i / 2] = 256;
      bottomR[i / 2] = s[0];
      s += 1;
      m2[i / 2] = static_cast<uint16_t>((mm + 255) >> 8);
    } else {
      bottomT[i / 2] = 1;
      bottomR[i / 2] = 0;
      m2[i / 2] = static_cast<uint16_t>(mm);
    }
  }
  if (i < len) m2[i / 2] = m[i];
  decode(r2.data(), s, m2.data(), half);
  for (i = 0; i + 1 < len; i += 2) {
    uint32_t rr = bottomR[i / 2] + bottomT[i / 2] * r2[i / 2];
    *out++ = static_cast<uint16_t>(rr % m[i]);
    *out++ = static_cast<uint16_t>((rr / m[i]) % m[i + 1]);  // the % only matters for junk
  }
  if (i < len) *out++ = r2[i / 2];
}

void rqEncode(uint8_t* out, const PolyQ& f) {
  Wiped<std::array<uint16_t, kP>> r;
  std::array<uint16_t, kP> m;
  for (int i = 0; i < kP; ++i) {
    r.v[i] = static_cast<uint16_t>(f[i] + kQ12);
    m[i] = kQ;
  }
  encode(out, r.v.data(), m.data(), kP);
}

void rqDecode(PolyQ& f, const uint8_t* s) {
  std::array<uint16_t, kP> r, m;
  m.fill(kQ);
  decode(r.data(), s, m.data(), kP);
  for (int i = 0; i < kP; ++i) f[i] = static_cast<Fq>(r[i] - kQ12);
}

void roundedEncode(uint8_t* out, const PolyQ& f) {
  Wiped<std::array<uint16_t, kP>> r;
  std::array<uint16_t, kP> m;
  for (int i = 0; i < kP; ++i) {
    r.v[i] = static_cast<uint16_t>(((f[i] + kQ12) * 10923) >> 15);  // exact division by 3
    m[i] = (kQ + 2) / 3;
  }
  encode(out, r.v.data(), m.data(), kP);
}

void roundedDecode(PolyQ& f, const uint8_t* s) {
  std::array<uint16_t, kP> r, m;
  m.fill((kQ + 2) / 3);
  decode(r.data(), s, m.data(), kP);
  for (int i = 0; i < kP; ++i) f[i] = static_cast<Fq>(r[i] * 3 - kQ12);
}

void smallEncode(uint8_t* out, const PolyS& f) {
  for (int i = 0; i < kP / 4; ++i) {
    uint32_t x = 0;
    for (int j = 0; j < 4; ++j) x |= static_cast<uint32_t>(f[4 * i + j] + 1) << (2 * j);
    out[i] = static_cast<uint8_t>(x);
  }
  out[kP / 4] = static_cast<uint8_t>(f[kP - 1] + 1);
}

void smallDecode(PolyS& f, const uint8_t* s) {
  for (int i = 0; i < kP / 4; ++i) {
    uint32_t x = s[i];
    for (int j = 0; j < 4; ++j) {
      f[4 * i + j] = static_cast<Small>((x & 3) - 1);
      x >>= 2;
    }
  }
  f[kP - 1] = static_cast<Small>((s[kP / 4] & 3) - 1);
}

// The first 32 bytes of SHA-512(b || a || c).
bool hashPrefix(uint8_t b, std::span<const uint8_t> a, std::span<const uint8_t> c,
                std::span<uint8_t, kHashBytes> out) {
  Wiped<std::array<uint8_t, 64>> full;
  const uint8_t prefix[1] = {b};
  bool ok = kem::hash(Digest::Sha512, {prefix, a, c}, full.v);
  std::copy(full.v.begin(), full.v.begin() + kHashBytes, out.begin());
  return ok;
}

// Encryption: Round(h r), where the public key encodes h.
void encrypt(uint8_t* ct, const PolyS& r, const uint8_t* pk) {
  PolyQ h;
  Wiped<PolyQ> hr;
  rqDecode(h, pk);
  rqMultSmall(hr.v, h, r);
  for (auto& c : hr.v) c = static_cast<Fq>(c - f3Freeze(c));
  roundedEncode(ct, hr.v);
}

// The ciphertext for input r: the rounded encryption, then the confirmation hash
// HashPrefix(2, HashPrefix(3, r) || HashPrefix(4, pk)).
bool hide(uint8_t* ct, std::span<uint8_t, kSmallBytes> rEnc, const PolyS& r, const uint8_t* pk,
          std::span<const uint8_t, kHashBytes> pkHash) {
  smallEncode(rEnc.data(), r);
  encrypt(ct, r, pk);
  Wiped<std::array<uint8_t, kHashBytes>> x;
  return hashPrefix(3, rEnc, {}, x.v) &&
         hashPrefix(2, x.v, pkHash, std::span<uint8_t, kHashBytes>(ct + kRoundedBytes, kHashBytes));
}

// The session key HashPrefix(b, HashPrefix(3, r) || ct), b = 1 for a valid ciphertext.
bool hashSession(std::span<uint8_t, kHashBytes> k, uint8_t b, std::span<const uint8_t> rEnc,
                 std::span<const uint8_t> ct) {
  Wiped<std::array<uint8_t, kHashBytes>> x;
  return hashPrefix(3, rEnc, {}, x.v) && hashPrefix(b, x.v, ct, k);
}

}  // namespace

bool keyGen(std::span<uint8_t, kPublicKeySize> pk, std::span<uint8_t, kSecretKeySize> sk) {
  Wiped<PolyS> g, ginv, f;
  Wiped<PolyQ> finv, h;
  do {
    if (!smallRandom(g.v)) return false;
  } while (r3Recip(ginv.v, g.v) != 0);
  if (!shortRandom(f.v)) return false;
  rqRecip3(finv.v, f.v);
  rqMultSmall(h.v, finv.v, g.v);  // h = g / (3 f)
  rqEncode(pk.data(), h.v);

  // sk = f || 1/g || pk || rho || HashPrefix(4, pk)
  uint8_t* p = sk.data();
  smallEncode(p, f.v);
  smallEncode(p + kSmallBytes, ginv.v);
  p += kSecretPartBytes;
  std::copy(pk.begin(), pk.end(), p);
  p += kPublicKeySize;
  if (RAND_bytes(p, kSmallBytes) != 1) return false;
  p += kSmallBytes;
  return hashPrefix(4, pk, {}, std::span<uint8_t, kHashBytes>(p, kHashBytes));
}

bool encapsulate(std::span<const uint8_t> pk, std::span<uint8_t, kCiphertextSize> ct,
                 std::span<uint8_t, kSharedSecretSize> ss) {
  if (pk.size() != kPublicKeySize) return false;
  std::array<uint8_t, kHashBytes> pkHash;
  Wiped<PolyS> r;
  Wiped<std::array<uint8_t, kSmallBytes>> rEnc;
  return hashPrefix(4, pk, {}, pkHash) && shortRandom(r.v) &&
         hide(ct.data(), rEnc.v, r.v, pk.data(), pkHash) && hashSession(ss, 1, rEnc.v, ct);
}

bool decapsulate(std::span<const uint8_t, kSecretKeySize> sk, std::span<const uint8_t> ct,
                 std::span<uint8_t, kSharedSecretSize> ss) {
  if (ct.size() != kCiphertextSize) return false;
  const uint8_t* pk = sk.data() + kSecretPartBytes;
  const uint8_t* rho = pk + kPublicKeySize;
  std::span<const uint8_t, kHashBytes> pkHash(rho + kSmallBytes, kHashBytes);

  Wiped<PolyS> f, ginv, e, ev, r;
  Wiped<PolyQ> c, cf;
  smallDecode(f.v, sk.data());
  smallDecode(ginv.v, sk.data() + kSmallBytes);
  roundedDecode(c.v, ct.data());
  // e = 3 f c in R/3, then r = e / g, accepted only with weight w.
  rqMultSmall(cf.v, c.v, f.v);
  for (int i = 0; i < kP; ++i) e.v[i] = f3Freeze(fqFreeze(3 * cf.v[i]));
  r3Mult(ev.v, e.v, ginv.v);
  int32_t weight = 0;
  for (auto x : ev.v) weight += x & 1;
  const int32_t bad = nonzeroMask(weight - kW);
  for (int i = 0; i < kW; ++i) r.v[i] = static_cast<Small>(((ev.v[i] ^ 1) & ~bad) ^ 1);
  for (int i = kW; i < kP; ++i) r.v[i] = static_cast<Small>(ev.v[i] & ~bad);

  Wiped<std::array<uint8_t, kCiphertextSize>> ct2;
  Wiped<std::array<uint8_t, kSmallBytes>> rEnc;
  if (!hide(ct2.v.data(), rEnc.v, r.v, pk, pkHash)) return false;
  // Implicit rejection: a ciphertext that does not re-encrypt to itself gets the key made
  // from rho with b = 0.
  const uint8_t differ = static_cast<uint8_t>(~kem::equalMask(ct, ct2.v));
  for (size_t i = 0; i < kSmallBytes; ++i) rEnc.v[i] ^= differ & (rEnc.v[i] ^ rho[i]);
  return hashSession(ss, static_cast<uint8_t>(1 + static_cast<int8_t>(differ)), rEnc.v, ct);
}

}  // namespace ssh::sntrup761
