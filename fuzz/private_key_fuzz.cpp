// Private key files: armor, openssh-key-v1 structure, the private section, PEM decoding.
// Never crashes; any key it returns signs something its own public key accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/keys.h"

namespace {

// Few bcrypt rounds keep every input fast; the parser refuses more, before any work.
constexpr uint32_t kFuzzRounds = 2;

void check(const base::Result<ssh::Signer>& signer) {
  if (!signer) return;
  const uint8_t data[] = {'f', 'u', 'z', 'z'};
  for (const auto& alg : signer->algorithms()) {
    auto sig = signer->sign(data, alg);
    if (!sig || !signer->publicKey().verify(data, *sig).ok()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(ssh::parsePrivateKey(text, std::nullopt, kFuzzRounds));
  // PKCS#8 encryption takes its PBKDF2 iteration count from the file and OpenSSL has no cap,
  // so that path is fuzzed without a passphrase only (it stops before key derivation).
  if (text.find("ENCRYPTED PRIVATE KEY") == std::string_view::npos) {
    check(ssh::parsePrivateKey(text, "fuzz", kFuzzRounds));
  }
  return 0;
}
