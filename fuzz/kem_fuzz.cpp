// The KEM inputs a peer controls: ML-KEM-768 encapsulation keys and ciphertexts, sntrup761
// public keys and ciphertexts, and the hybrid key-exchange values carrying them, in both roles.
// The first byte picks the target; for the fixed-size targets the rest is repeated or cut to
// the exact length, so the fuzzer reaches the arithmetic rather than the length checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ssh/kex_methods.h"
#include "ssh/mlkem768.h"
#include "ssh/sntrup761.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes exactly(std::span<const uint8_t> in, size_t n) {
  Bytes out(n, 0);
  for (size_t i = 0; !in.empty() && i < n; ++i) out[i] = in[i % in.size()];
  return out;
}

struct Keys {
  Bytes ek = Bytes(ssh::mlkem768::kEncapsKeySize), dk = Bytes(ssh::mlkem768::kDecapsKeySize);
  Bytes pk = Bytes(ssh::sntrup761::kPublicKeySize), sk = Bytes(ssh::sntrup761::kSecretKeySize);
  Keys() {
    const uint8_t seed[64] = {1, 2, 3};
    ssh::mlkem768::keyGenFromSeed(seed, ssh::mlkem768::EncapsKey(ek.data(), ek.size()),
                                  ssh::mlkem768::DecapsKey(dk.data(), dk.size()));
    if (!ssh::sntrup761::keyGen(
            std::span<uint8_t, ssh::sntrup761::kPublicKeySize>(pk.data(), pk.size()),
            std::span<uint8_t, ssh::sntrup761::kSecretKeySize>(sk.data(), sk.size()))) {
      __builtin_trap();
    }
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

const char* const kHybrids[] = {"mlkem768x25519-sha256", "sntrup761x25519-sha512",
                                "sntrup761x25519-sha512@openssh.com"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const Keys& k = keys();
  switch (mode % 6) {
    case 0: {  // ML-KEM decapsulation: always a secret, the same one each time
      Bytes ct = exactly(in, ssh::mlkem768::kCiphertextSize);
      uint8_t a[32], b[32];
      if (!ssh::mlkem768::decapsulate(k.dk, ct, a) || !ssh::mlkem768::decapsulate(k.dk, ct, b)) {
        __builtin_trap();
      }
      if (!std::equal(a, a + 32, b)) __builtin_trap();
      break;
    }
    case 1: {  // ML-KEM encapsulation: succeeds exactly for keys passing the modulus check
      Bytes ek = exactly(in, ssh::mlkem768::kEncapsKeySize);
      Bytes ct(ssh::mlkem768::kCiphertextSize);
      uint8_t ss[32];
      bool ok = ssh::mlkem768::encapsulate(ek, ssh::mlkem768::Ciphertext(ct.data(), ct.size()), ss);
      if (ok != ssh::mlkem768::encapsKeyValid(ek)) __builtin_trap();
      break;
    }
    case 2: {  // sntrup761 decapsulation
      Bytes ct = exactly(in, ssh::sntrup761::kCiphertextSize);
      uint8_t a[32], b[32];
      std::span<const uint8_t, ssh::sntrup761::kSecretKeySize> sk(k.sk.data(), k.sk.size());
      if (!ssh::sntrup761::decapsulate(sk, ct, a) || !ssh::sntrup761::decapsulate(sk, ct, b)) {
        __builtin_trap();
      }
      if (!std::equal(a, a + 32, b)) __builtin_trap();
      break;
    }
    case 3: {  // sntrup761 encapsulation: every string of the right length is a key
      Bytes pk = exactly(in, ssh::sntrup761::kPublicKeySize);
      Bytes ct(ssh::sntrup761::kCiphertextSize);
      uint8_t ss[32];
      if (!ssh::sntrup761::encapsulate(
              pk, std::span<uint8_t, ssh::sntrup761::kCiphertextSize>(ct.data(), ct.size()), ss)) {
        __builtin_trap();
      }
      break;
    }
    default: {  // a hybrid's peer value as it arrives in KEX_ECDH_INIT / _REPLY, any length
      if (in.empty()) break;
      auto role = mode % 6 == 4 ? ssh::KexRole::Server : ssh::KexRole::Client;
      // As client the method first makes a key pair; sntrup761's takes milliseconds, and its
      // ciphertext handling is covered above, so the client role runs with ML-KEM only.
      const char* name = role == ssh::KexRole::Server ? kHybrids[in[0] % 3] : kHybrids[0];
      auto m = ssh::makeKex(name, role);
      if (!m) __builtin_trap();
      auto secret = (*m)->sharedSecret(in.subspan(1));
      // A value accepted by the server always produces its answer.
      if (secret && role == ssh::KexRole::Server && (*m)->ourPublic().empty()) __builtin_trap();
      break;
    }
  }
  return 0;
}
