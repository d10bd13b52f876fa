// Feeds arbitrary bytes to the opening side of every packet protection, as a peer could send
// them after NEWKEYS. The first input byte picks the cipher and MAC; the rest is the stream.
// Also seals the input as a payload and checks that it opens again, and that one changed bit
// is refused by every protection that has integrity.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ssh/cipher.h"

namespace {

struct Combo {
  std::string_view cipher, mac;
};

constexpr Combo kCombos[] = {
    {"none", "none"},
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes192-ctr", "hmac-sha2-512"},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
};

struct Keys {
  ssh::Bytes key, iv, macKey;
};

Keys keysFor(const Combo& c) {
  auto info = *ssh::findCipher(c.cipher);
  Keys k{ssh::Bytes(info.keySize, 0x42), ssh::Bytes(info.ivSize, 0x17), {}};
  if (ssh::cipherNeedsMac(c.cipher)) k.macKey.assign(ssh::findMac(c.mac)->keySize, 0x99);
  return k;
}

std::unique_ptr<ssh::PacketOpener> openerFor(const Combo& c, const Keys& k) {
  auto o = ssh::makeOpener(c.cipher, c.mac, k.key, k.iv, k.macKey);
  if (!o) __builtin_trap();
  return std::move(*o);
}

// Reads packets from `stream` until the bytes run out or one is refused. Returns how many
// opened; the first payload (if any) goes to `first`.
size_t readAll(ssh::PacketOpener& o, uint32_t seq, ssh::Bytes& stream, ssh::Bytes* first) {
  size_t pos = 0, opened = 0;
  while (stream.size() - pos >= o.firstChunk()) {
    auto len = o.packetLength(seq, {stream.data() + pos, o.firstChunk()});
    if (!len) break;
    size_t total = o.firstChunk() + o.remainingAfter(*len);
    if (stream.size() - pos < total) break;
    auto payload = o.open(seq, {stream.data() + pos, total});
    if (!payload) break;
    const uint8_t* begin = stream.data() + pos;
    if (payload->data() < begin + 5 || payload->data() + payload->size() > begin + 4 + *len) {
      __builtin_trap();
    }
    if (first && opened == 0) first->assign(payload->begin(), payload->end());
    pos += total;
    ++seq;
    ++opened;
  }
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Combo& c = kCombos[data[0] % std::size(kCombos)];
  Keys k = keysFor(c);
  ssh::Bytes input(data + 1, data + size);

  // Arbitrary bytes as an incoming stream.
  ssh::Bytes stream = input;
  readAll(*openerFor(c, k), uint32_t(size), stream, nullptr);

  // A sealed copy of the input opens to the input.
  auto sealer = ssh::makeSealer(c.cipher, c.mac, k.key, k.iv, k.macKey);
  if (!sealer) __builtin_trap();
  ssh::Bytes wire, back;
  if ((*sealer)->seal(7, input, wire)) __builtin_trap();
  ssh::Bytes copy = wire;
  if (readAll(*openerFor(c, k), 7, copy, &back) != 1 || back != input) __builtin_trap();

  // One flipped bit, at a place the input picks, is refused when there is integrity.
  if (c.cipher != "none" && !input.empty()) {
    size_t at = (size_t(input[0]) << 8 | input.back()) % wire.size();
    wire[at] ^= uint8_t(1u << (input.size() % 8));
    if (readAll(*openerFor(c, k), 7, wire, nullptr) != 0) __builtin_trap();
  }
  return 0;
}
