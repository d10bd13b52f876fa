// The KEMs and the complete key-exchange computation of each method (client key, server
// answer, client secret), without network or signatures. ML-KEM-768 key generation plus
// decapsulation is the client's cost per exchange and should stay well under a millisecond.
#include <benchmark/benchmark.h>

#include <vector>

#include "ssh/kex_methods.h"
#include "ssh/mlkem768.h"
#include "ssh/sntrup761.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Times the single steps of two KEMs, then whole exchanges through the common key-exchange
// interface. The two pair structs do the untimed preparation: their constructors make a key pair
// and a ciphertext for it, so a benchmark can start at any step. KEM buffers are sized once and
// overwritten in each iteration, which keeps their allocation out of the figures. The whole
// exchanges build new objects for both roles every time, so those figures include construction.
void BM_MlKem768KeyGen(benchmark::State& state) {
  Bytes ek(ssh::mlkem768::kEncapsKeySize), dk(ssh::mlkem768::kDecapsKeySize);
  for (auto _ : state) {
    ssh::mlkem768::keyGen(ssh::mlkem768::EncapsKey(ek.data(), ek.size()),
                          ssh::mlkem768::DecapsKey(dk.data(), dk.size()));
    benchmark::DoNotOptimize(ek.data());
  }
}
BENCHMARK(BM_MlKem768KeyGen)->Unit(benchmark::kMicrosecond);

struct MlKemPair {
  Bytes ek = Bytes(ssh::mlkem768::kEncapsKeySize), dk = Bytes(ssh::mlkem768::kDecapsKeySize);
  // Parentheses matter here: Bytes(32) is 32 zero bytes, while Bytes{32} would be a single byte of
  // value 32.
  Bytes ct = Bytes(ssh::mlkem768::kCiphertextSize), ss = Bytes(32);
  MlKemPair() {
    // The key must exist before encapsulate reads ek; afterwards ct belongs to dk, which the
    // decapsulation benchmark relies on.
    ssh::mlkem768::keyGen(ssh::mlkem768::EncapsKey(ek.data(), ek.size()),
                          ssh::mlkem768::DecapsKey(dk.data(), dk.size()));
    ssh::mlkem768::encapsulate(ek, ssh::mlkem768::Ciphertext(ct.data(), ct.size()),
                               ssh::mlkem768::SharedSecret(ss.data(), 32));
  }
};

void BM_MlKem768Encaps(benchmark::State& state) {
  MlKemPair p;
  for (auto _ : state) {
    ssh::mlkem768::encapsulate(p.ek, ssh::mlkem768::Ciphertext(p.ct.data(), p.ct.size()),
                               ssh::mlkem768::SharedSecret(p.ss.data(), 32));
  }
}
BENCHMARK(BM_MlKem768Encaps)->Unit(benchmark::kMicrosecond);

void BM_MlKem768Decaps(benchmark::State& state) {
  MlKemPair p;
  for (auto _ : state) {
    ssh::mlkem768::decapsulate(p.dk, p.ct, ssh::mlkem768::SharedSecret(p.ss.data(), 32));
  }
}
BENCHMARK(BM_MlKem768Decaps)->Unit(benchmark::kMicrosecond);

// The client's whole ML-KEM cost in one exchange.
void BM_MlKem768KeyGenPlusDecaps(benchmark::State& state) {
  MlKemPair p;
  for (auto _ : state) {
    // This replaces dk, so ct, made for the constructor's key, no longer belongs to it. ML-KEM
    // answers such a ciphertext with a pseudorandom secret instead of an error, after the same
    // decryption and re-encryption, so the step still costs a full decapsulation.
    ssh::mlkem768::keyGen(ssh::mlkem768::EncapsKey(p.ek.data(), p.ek.size()),
                          ssh::mlkem768::DecapsKey(p.dk.data(), p.dk.size()));
    ssh::mlkem768::decapsulate(p.dk, p.ct, ssh::mlkem768::SharedSecret(p.ss.data(), 32));
  }
}
BENCHMARK(BM_MlKem768KeyGenPlusDecaps)->Unit(benchmark::kMicrosecond);

// The span helpers give the vectors the fixed extents that the calls take. A count that differs
// from the extent is undefined behaviour, so each vector must keep the size it is given here.
struct SntrupPair {
  Bytes pk = Bytes(ssh::sntrup761::kPublicKeySize), sk = Bytes(ssh::sntrup761::kSecretKeySize);
  Bytes ct = Bytes(ssh::sntrup761::kCiphertextSize), ss = Bytes(32);
  auto pkSpan() { return std::span<uint8_t, ssh::sntrup761::kPublicKeySize>(pk.data(), pk.size()); }
  auto skSpan() { return std::span<uint8_t, ssh::sntrup761::kSecretKeySize>(sk.data(), sk.size()); }
  auto ctSpan() {
    return std::span<uint8_t, ssh::sntrup761::kCiphertextSize>(ct.data(), ct.size());
  }
  auto ssSpan() { return std::span<uint8_t, 32>(ss.data(), 32); }
  SntrupPair() {
    ssh::sntrup761::keyGen(pkSpan(), skSpan());
    ssh::sntrup761::encapsulate(pk, ctSpan(), ssSpan());
  }
};

void BM_Sntrup761KeyGen(benchmark::State& state) {
  SntrupPair p;
  for (auto _ : state) ssh::sntrup761::keyGen(p.pkSpan(), p.skSpan());
}
BENCHMARK(BM_Sntrup761KeyGen)->Unit(benchmark::kMicrosecond);

void BM_Sntrup761Encaps(benchmark::State& state) {
  SntrupPair p;
  for (auto _ : state) ssh::sntrup761::encapsulate(p.pk, p.ctSpan(), p.ssSpan());
}
BENCHMARK(BM_Sntrup761Encaps)->Unit(benchmark::kMicrosecond);

void BM_Sntrup761Decaps(benchmark::State& state) {
  SntrupPair p;
  for (auto _ : state) ssh::sntrup761::decapsulate(p.skSpan(), p.ct, p.ssSpan());
}
BENCHMARK(BM_Sntrup761Decaps)->Unit(benchmark::kMicrosecond);

// Both sides of one exchange of `method`: what a handshake computes besides the signature.
void BM_KexBothSides(benchmark::State& state, const char* method) {
  for (auto _ : state) {
    auto client = ssh::makeKex(method, ssh::KexRole::Client);
    auto server = ssh::makeKex(method, ssh::KexRole::Server);
    if (!client || !server) {
      state.SkipWithError("makeKex failed");
      return;
    }
    // The server has to go first: in the KEM hybrids its public answer holds a ciphertext made
    // from the client's key, so it is complete only after this call. The client then works from
    // that answer.
    auto ks = (*server)->sharedSecret((*client)->ourPublic());
    auto kc = (*client)->sharedSecret((*server)->ourPublic());
    if (!ks || !kc) {
      state.SkipWithError("exchange failed");
      return;
    }
  }
}
BENCHMARK_CAPTURE(BM_KexBothSides, mlkem768x25519, "mlkem768x25519-sha256")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KexBothSides, sntrup761x25519, "sntrup761x25519-sha512@openssh.com")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KexBothSides, curve25519, "curve25519-sha256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KexBothSides, nistp256, "ecdh-sha2-nistp256")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
