// KEXINIT parsing and negotiation with arbitrary peer input, in both roles. A message that
// parses must marshal back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/kex_methods.h"
#include "ssh/kexinit.h"

namespace {

const ssh::KexInit& fixedInit() {
  static const ssh::KexInit k = [] {
    ssh::KexInit k;
    k.kexAlgorithms = ssh::supportedKexAlgorithms();
    k.kexAlgorithms.push_back("ext-info-c");
    k.kexAlgorithms.push_back("kex-strict-c-v00@openssh.com");
    k.hostKeyAlgorithms = {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"};
    k.ciphersC2S =
        k.ciphersS2C = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr"};
    k.macsC2S = k.macsS2C = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
    k.compressionC2S = k.compressionS2C = {"none"};
    return k;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto parsed = ssh::parseKexInit(in);
  if (parsed) {
    // Equal bytes, except that any non-zero first_kex_packet_follows comes back as 1.
    ssh::Bytes want(in.begin(), in.end());
    want[want.size() - 5] = want[want.size() - 5] ? 1 : 0;
    if (parsed->marshal() != want) __builtin_trap();
    auto asServer = ssh::negotiate(*parsed, fixedInit());
    auto asClient = ssh::negotiate(fixedInit(), *parsed);
    if (asServer && asServer->kex.empty()) __builtin_trap();
    if (asClient && asClient->kex.empty()) __builtin_trap();
  }
  // The key-exchange reply travels in the same phase; its parser gets the same input.
  (void)ssh::parseKexDhReply(ssh::PublicEncoding::Mpint, in);
  (void)ssh::parseKexDhReply(ssh::PublicEncoding::String, in);
  return 0;
}
