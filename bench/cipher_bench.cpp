// Seal+open throughput of each packet protection for 32 KiB payloads (the channel packet
// size), with buffers reused as the transport reuses them.
#include <benchmark/benchmark.h>

#include <string_view>

#include "ssh/cipher.h"

namespace {

// Builds one sealer and one opener from the same fixed key, IV and MAC key, then has each
// iteration seal a payload and open the resulting bytes in place of a network. Both directions use
// the same sequence number, which moves on only after a full round trip. A refusal at any step
// ends the run with an error, so a failing cipher never shows up as a fast one.
void BM_SealOpen(benchmark::State& state, std::string_view cipher, std::string_view mac) {
  auto info = *ssh::findCipher(cipher);
  ssh::Bytes key(info.keySize, 0x11), iv(info.ivSize, 0x22), macKey;
  if (ssh::cipherNeedsMac(cipher)) macKey.assign(ssh::findMac(mac)->keySize, 0x33);
  auto sealer = ssh::makeSealer(cipher, mac, key, iv, macKey);
  auto opener = ssh::makeOpener(cipher, mac, key, iv, macKey);
  if (!sealer || !opener) {
    state.SkipWithError("cannot make cipher");
    return;
  }
  ssh::Bytes payload(32 * 1024, 0x5a), wire;
  // Room beyond the payload for what sealing adds; clear() keeps the capacity, so the timed loop
  // need not grow the buffer.
  wire.reserve(payload.size() + 256);
  uint32_t seq = 0;
  for (auto _ : state) {
    wire.clear();
    if ((*sealer)->seal(seq, payload, wire)) {
      state.SkipWithError("seal failed");
      return;
    }
    auto& o = **opener;
    auto len = o.packetLength(seq, wire);
    if (!len) {
      state.SkipWithError("length refused");
      return;
    }
    auto out = o.open(seq, wire);
    if (!out) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
    ++seq;
  }
  // Each payload counts once although it is sealed and opened, so the rate is for the pair: 10
  // iterations count as 327680 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

BENCHMARK_CAPTURE(BM_SealOpen, chacha20_poly1305, "chacha20-poly1305@openssh.com", "");
BENCHMARK_CAPTURE(BM_SealOpen, aes128_gcm, "aes128-gcm@openssh.com", "");
BENCHMARK_CAPTURE(BM_SealOpen, aes256_gcm, "aes256-gcm@openssh.com", "");
BENCHMARK_CAPTURE(BM_SealOpen, aes128_ctr_sha256_etm, "aes128-ctr",
                  "hmac-sha2-256-etm@openssh.com");
BENCHMARK_CAPTURE(BM_SealOpen, aes256_ctr_sha256_etm, "aes256-ctr",
                  "hmac-sha2-256-etm@openssh.com");
BENCHMARK_CAPTURE(BM_SealOpen, aes256_ctr_sha512_etm, "aes256-ctr",
                  "hmac-sha2-512-etm@openssh.com");
BENCHMARK_CAPTURE(BM_SealOpen, aes128_ctr_sha256, "aes128-ctr", "hmac-sha2-256");
BENCHMARK_CAPTURE(BM_SealOpen, aes256_ctr_sha512, "aes256-ctr", "hmac-sha2-512");
BENCHMARK_CAPTURE(BM_SealOpen, none, "none", "none");

}  // namespace

BENCHMARK_MAIN();
