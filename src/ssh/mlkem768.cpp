// ML-KEM-768 over OpenSSL's SHA-3 and SHAKE. Coefficients are kept fully reduced in [0, q);
// every reduction is a multiply-and-shift with a masked correction, so no branch or table
// index depends on a secret. Only the matrix sampling (from the public seed rho) branches.
#include "ssh/mlkem768.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <vector>

#include "ssh/kem_util.h"

namespace ssh::mlkem768 {
namespace {

using kem::Digest;
using kem::Wiped;

constexpr int kK = 3;
constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPkePublicSize = kK * kPolyBytes + 32;  // t_hat || rho
constexpr size_t kU = kK * kN * kDu / 8;                 // 960: the compressed u
constexpr uint8_t kEta = 2;                              // eta1 = eta2 = 2 for ML-KEM-768

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;

static_assert(kPkePublicSize == kEncapsKeySize);
static_assert(kU + kN * kDv / 8 == kCiphertextSize);
static_assert(2 * kK * kPolyBytes + 32 + 64 == kDecapsKeySize);

// r in [0, 2q) to r mod q.
inline uint32_t csubq(uint32_t r) {
  uint32_t s = r - kQ;
  return s + ((0u - (s >> 31)) & kQ);
}

// x mod q. The quotient estimate is at most one short, so one correction suffices.
inline uint32_t modq(uint32_t x) {
  constexpr uint64_t kInv = (uint64_t{1} << 32) / kQ;
  uint32_t t = static_cast<uint32_t>((uint64_t{x} * kInv) >> 32);
  return csubq(x - t * kQ);
}

// floor(x / q), constant time.
inline uint32_t divq(uint32_t x) {
  constexpr uint64_t kInv = (uint64_t{1} << 32) / kQ;
  uint32_t t = static_cast<uint32_t>((uint64_t{x} * kInv) >> 32);
  uint32_t r = x - t * kQ;
  return t + ((kQ - 1 - r) >> 31);
}

constexpr uint32_t powmod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (; e; e >>= 1, b = b * b % kQ) {
    if (e & 1) r = r * b % kQ;
  }
  return r;
}

constexpr uint32_t bitrev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) with zeta = 17, the 256th root of unity.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(powmod(17, bitrev7(i)));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(powmod(17, 2 * bitrev7(i) + 1));
  return g;
}();

void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = modq(zeta * f[j + len]);
        f[j + len] = static_cast<uint16_t>(csubq(f[j] + kQ - t));
        f[j] = static_cast<uint16_t>(csubq(f[j] + t));
      }
    }
  }
}

void invNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = f[j];
        f[j] = static_cast<uint16_t>(csubq(t + f[j + len]));
        f[j + len] = static_cast<uint16_t>(modq(zeta * (f[j + len] + kQ - t)));
      }
    }
  }
  for (auto& c : f) c = static_cast<uint16_t>(modq(c * 3303u));  // 3303 = 128^-1 mod q
}

// h += f * g in the NTT domain.
void mulAcc(Poly& h, const Poly& f, const Poly& g) {
  for (int i = 0; i < kN / 2; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint32_t c0 = modq(a0 * b0 + modq(a1 * b1) * kGammas[i]);
    uint32_t c1 = modq(a0 * b1 + a1 * b0);
    h[2 * i] = static_cast<uint16_t>(csubq(h[2 * i] + c0));
    h[2 * i + 1] = static_cast<uint16_t>(csubq(h[2 * i + 1] + c1));
  }
}

void add(Poly& f, const Poly& g) {
  for (int i = 0; i < kN; ++i) f[i] = static_cast<uint16_t>(csubq(f[i] + g[i]));
}

// Packs d-bit values, little-endian bit order.
void byteEncode(int d, const Poly& f, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void byteDecode(int d, const uint8_t* in, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{*in++} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

// ByteDecode_12 followed by the reduction mod q (a no-op for valid keys).
void decode12(const uint8_t* in, Poly& f) {
  byteDecode(12, in, f);
  for (auto& c : f) c = static_cast<uint16_t>(modq(c));
}

void compress(int d, Poly& f) {
  for (auto& c : f) {
    c = static_cast<uint16_t>(divq((uint32_t{c} << d) + kQ / 2) & ((1u << d) - 1));
  }
}

void decompress(int d, Poly& f) {
  for (auto& c : f) c = static_cast<uint16_t>((uint32_t{c} * kQ + (1u << (d - 1))) >> d);
}

// SampleNTT: rejection sampling from SHAKE128(rho || j || i). rho is public.
bool sampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& a) {
  const uint8_t idx[2] = {j, i};
  for (size_t blocks = 4;; blocks *= 2) {
    std::vector<uint8_t> buf(blocks * 168);
    if (!kem::hash(Digest::Shake128, {rho, idx}, buf)) return false;
    int n = 0;
    for (size_t p = 0; p + 3 <= buf.size() && n < kN; p += 3) {
      uint32_t d1 = buf[p] | (uint32_t{buf[p + 1]} & 0x0f) << 8;
      uint32_t d2 = buf[p + 1] >> 4 | uint32_t{buf[p + 2]} << 4;
      if (d1 < kQ) a[n++] = static_cast<uint16_t>(d1);
      if (d2 < kQ && n < kN) a[n++] = static_cast<uint16_t>(d2);
    }
    if (n == kN) return true;
  }
}

// A_hat[i][j] (or its transpose) from rho.
bool expandMatrix(std::span<const uint8_t, 32> rho, bool transpose, std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      auto r = transpose
                   ? sampleNtt(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), a[i][j])
                   : sampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
      if (!r) return false;
    }
  }
  return true;
}

// SamplePolyCBD_2(PRF_2(seed, n)).
bool sampleCbd(std::span<const uint8_t, 32> seed, uint8_t n, Poly& f) {
  Wiped<std::array<uint8_t, 64 * kEta>> b;
  const uint8_t nb[1] = {n};
  if (!kem::hash(Digest::Shake256, {seed, nb}, b.v)) return false;
  for (int i = 0; i < kN; ++i) {
    uint32_t bits = b.v[i / 2] >> (4 * (i & 1));
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = static_cast<uint16_t>(csubq(x + kQ - y));
  }
  return true;
}

// K-PKE.Encrypt(ek, m, r) into ct.
bool pkeEncrypt(std::span<const uint8_t, kPkePublicSize> ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, uint8_t* ct) {
  std::array<Vec, kK> at;  // public
  Vec tHat;
  for (int i = 0; i < kK; ++i) decode12(ek.data() + i * kPolyBytes, tHat[i]);
  if (!expandMatrix(ek.subspan<kK * kPolyBytes, 32>(), true, at)) return false;

  Wiped<Vec> y, e1, u;
  Wiped<Poly> e2, v, mu;
  uint8_t n = 0;
  for (auto& p : y.v) {
    if (!sampleCbd(r, n++, p)) return false;
  }
  for (auto& p : e1.v) {
    if (!sampleCbd(r, n++, p)) return false;
  }
  if (!sampleCbd(r, n++, e2.v)) return false;
  for (auto& p : y.v) ntt(p);

  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) mulAcc(u.v[i], at[i][j], y.v[j]);
    invNtt(u.v[i]);
    add(u.v[i], e1.v[i]);
  }
  for (int j = 0; j < kK; ++j) mulAcc(v.v, tHat[j], y.v[j]);
  invNtt(v.v);
  add(v.v, e2.v);
  byteDecode(1, m.data(), mu.v);
  decompress(1, mu.v);
  add(v.v, mu.v);

  for (int i = 0; i < kK; ++i) {
    compress(kDu, u.v[i]);
    byteEncode(kDu, u.v[i], ct + i * kN * kDu / 8);
  }
  compress(kDv, v.v);
  byteEncode(kDv, v.v, ct + kU);
  return true;
}

// K-PKE.Decrypt(dk_pke, c) into m.
void pkeDecrypt(const uint8_t* dkPke, std::span<const uint8_t, kCiphertextSize> ct,
                std::span<uint8_t, 32> m) {
  Wiped<Poly> w, s, t;
  Poly v;
  for (int i = 0; i < kK; ++i) {
    Poly u;
    byteDecode(kDu, ct.data() + i * kN * kDu / 8, u);
    decompress(kDu, u);
    ntt(u);
    decode12(dkPke + i * kPolyBytes, s.v);
    mulAcc(t.v, s.v, u);
  }
  invNtt(t.v);
  byteDecode(kDv, ct.data() + kU, v);
  decompress(kDv, v);
  for (int i = 0; i < kN; ++i) w.v[i] = static_cast<uint16_t>(csubq(v[i] + kQ - t.v[i]));
  compress(1, w.v);
  byteEncode(1, w.v, m.data());
}

// Copies `src` over `dst` where mask is all ones.
void select(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t mask) {
  for (size_t i = 0; i < dst.size(); ++i) dst[i] ^= mask & (dst[i] ^ src[i]);
}

}  // namespace

bool encapsKeyValid(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsKeySize) return false;
  for (int i = 0; i < kK; ++i) {
    Poly f;
    byteDecode(12, ek.data() + i * kPolyBytes, f);
    for (auto c : f) {
      if (c >= kQ) return false;  // ek is public
    }
  }
  return true;
}

void keyGenFromSeed(std::span<const uint8_t, kSeedSize> seed, EncapsKey ek, DecapsKey dk) {
  // Hash failures (out of memory) leave an all-zero key pair, which the peer's use of it
  // then fails on; they never leave part of a secret behind.
  auto fail = [&] {
    OPENSSL_cleanse(dk.data(), dk.size());
    std::fill(ek.begin(), ek.end(), 0);
  };
  Wiped<std::array<uint8_t, 64>> rhoSigma;
  const uint8_t k[1] = {kK};
  if (!kem::hash(Digest::Sha3_512, {seed.first<32>(), k}, rhoSigma.v)) return fail();
  auto rho = std::span<const uint8_t, 32>(rhoSigma.v.data(), 32);
  auto sigma = std::span<const uint8_t, 32>(rhoSigma.v.data() + 32, 32);

  std::array<Vec, kK> a;
  if (!expandMatrix(rho, false, a)) return fail();
  Wiped<Vec> s, e, t;
  uint8_t n = 0;
  for (auto& p : s.v) {
    if (!sampleCbd(sigma, n++, p)) return fail();
  }
  for (auto& p : e.v) {
    if (!sampleCbd(sigma, n++, p)) return fail();
  }
  for (auto& p : s.v) ntt(p);
  for (auto& p : e.v) ntt(p);
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) mulAcc(t.v[i], a[i][j], s.v[j]);
    add(t.v[i], e.v[i]);
    byteEncode(12, t.v[i], ek.data() + i * kPolyBytes);
    byteEncode(12, s.v[i], dk.data() + i * kPolyBytes);
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kK * kPolyBytes);
  // dk = dk_pke || ek || H(ek) || z
  uint8_t* p = dk.data() + kK * kPolyBytes;
  std::copy(ek.begin(), ek.end(), p);
  p += kEncapsKeySize;
  if (!kem::hash(Digest::Sha3_256, {ek}, std::span<uint8_t>(p, 32))) return fail();
  std::copy(seed.begin() + 32, seed.end(), p + 32);
}

bool keyGen(EncapsKey ek, DecapsKey dk) {
  Wiped<std::array<uint8_t, kSeedSize>> seed;
  if (RAND_bytes(seed.v.data(), static_cast<int>(seed.v.size())) != 1) return false;
  keyGenFromSeed(seed.v, ek, dk);
  return true;
}

bool encapsulateWithMessage(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m,
                            Ciphertext ct, SharedSecret ss) {
  if (!encapsKeyValid(ek)) return false;
  std::span<const uint8_t, kEncapsKeySize> key(ek.data(), kEncapsKeySize);
  std::array<uint8_t, 32> h;
  Wiped<std::array<uint8_t, 64>> kr;  // K || r
  if (!kem::hash(Digest::Sha3_256, {key}, h) || !kem::hash(Digest::Sha3_512, {m, h}, kr.v)) {
    return false;
  }
  if (!pkeEncrypt(key, m, std::span<const uint8_t, 32>(kr.v.data() + 32, 32), ct.data())) {
    return false;
  }
  std::copy(kr.v.begin(), kr.v.begin() + 32, ss.begin());
  return true;
}

bool encapsulate(std::span<const uint8_t> ek, Ciphertext ct, SharedSecret ss) {
  Wiped<std::array<uint8_t, kMessageSize>> m;
  if (RAND_bytes(m.v.data(), static_cast<int>(m.v.size())) != 1) return false;
  return encapsulateWithMessage(ek, m.v, ct, ss);
}

bool decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ctIn, SharedSecret ss) {
  if (dk.size() != kDecapsKeySize || ctIn.size() != kCiphertextSize) return false;
  const uint8_t* dkPke = dk.data();
  std::span<const uint8_t, kEncapsKeySize> ek(dk.data() + kK * kPolyBytes, kEncapsKeySize);
  std::span<const uint8_t, 32> h(ek.data() + kEncapsKeySize, 32);
  std::span<const uint8_t, 32> z(h.data() + 32, 32);
  std::span<const uint8_t, kCiphertextSize> ct(ctIn.data(), kCiphertextSize);

  // The hash check of the decapsulation key (the key is ours, so a plain compare is fine).
  std::array<uint8_t, 32> hh;
  if (!kem::hash(Digest::Sha3_256, {ek}, hh) || !std::equal(hh.begin(), hh.end(), h.begin())) {
    return false;
  }

  Wiped<std::array<uint8_t, 32>> m;
  Wiped<std::array<uint8_t, 64>> kr;
  Wiped<std::array<uint8_t, 32>> kBar;
  Wiped<std::array<uint8_t, kCiphertextSize>> ct2;
  pkeDecrypt(dkPke, ct, m.v);
  if (!kem::hash(Digest::Sha3_512, {m.v, h}, kr.v) ||
      !kem::hash(Digest::Shake256, {z, ct}, kBar.v) ||
      !pkeEncrypt(ek, m.v, std::span<const uint8_t, 32>(kr.v.data() + 32, 32), ct2.v.data())) {
    return false;
  }
  // Implicit rejection: K_bar replaces K when the re-encryption differs.
  const uint8_t equal = kem::equalMask(ct, ct2.v);
  std::copy(kr.v.begin(), kr.v.begin() + 32, ss.begin());
  select(ss, kBar.v, static_cast<uint8_t>(~equal));
  return true;
}

}  // namespace ssh::mlkem768
