// Algorithm tables, packet framing (padding, length limits) shared by every cipher, and the
// factories.
#include "ssh/cipher.h"

#include "base/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace ssh {

const base::Error ErrMacMismatch = base::Error::New("ssh: MAC mismatch");
const base::Error ErrPacketTooLarge = base::Error::New("ssh: packet too large");
const base::Error ErrBadPacketLength = base::Error::New("ssh: bad packet length");
const base::Error ErrBadPadding = base::Error::New("ssh: bad padding length");

namespace {

constexpr std::string_view kChacha = "chacha20-poly1305@openssh.com";
constexpr std::string_view kNone = "none";

// Fields are name, key size, IV size, block size and AEAD flag. The order is the order cipherNames
// returns, so moving a row changes the preference. The sizes are enforced exactly by checkArgs:
// chacha20-poly1305 takes a 64-byte key and must be given an empty IV.
constexpr std::array<CipherInfo, 7> kCiphers{{
    {kChacha, 64, 0, 8, true},
    {"aes128-gcm@openssh.com", 16, 12, 16, true},
    {"aes256-gcm@openssh.com", 32, 12, 16, true},
    {"aes128-ctr", 16, 16, 16, false},
    {"aes192-ctr", 24, 16, 16, false},
    {"aes256-ctr", 32, 16, 16, false},
    {kNone, 0, 0, 8, false},
}};

// Name, key size, MAC size and encrypt-then-MAC flag, in the order macNames returns. There is no
// "none" row, so findMac("none") finds nothing.
constexpr std::array<MacInfo, 4> kMacs{{
    {"hmac-sha2-256-etm@openssh.com", 32, 32, true},
    {"hmac-sha2-512-etm@openssh.com", 64, 64, true},
    {"hmac-sha2-256", 32, 32, false},
    {"hmac-sha2-512", 64, 64, false},
}};

uint32_t loadBe32(const uint8_t* p) {
  // Each byte is widened before its shift: as a promoted int, a first byte of 0x80 or more would
  // be shifted into the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void storeBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Shared checks of makeSealer/makeOpener. Returns the cipher, and the MAC when one is used.
base::Error checkArgs(std::string_view cipherName, std::string_view macName,
                      std::span<const uint8_t> key, std::span<const uint8_t> iv,
                      std::span<const uint8_t> macKey, CipherInfo& cipher,
                      std::optional<MacInfo>& mac) {
  auto c = findCipher(cipherName);
  if (!c)
    return base::Error::New(fmt::format("ssh: unsupported cipher {}", base::quote(cipherName)));
  cipher = *c;
  // Runs before the early returns below, so AEAD ciphers and "none" are held to their sizes too;
  // for "none" both must be 0.
  if (key.size() != c->keySize || iv.size() != c->ivSize) {
    return base::Error::New(
        fmt::format("ssh: {} needs a {}-byte key and a {}-byte IV, got {} and {}", c->name,
                    c->keySize, c->ivSize, key.size(), iv.size()));
  }
  // `mac` stays empty here, and macName and macKey are not looked at.
  if (c->aead) return {};
  if (c->name == kNone) {
    if (!macName.empty() && macName != kNone) {
      return base::Error::New(fmt::format("ssh: MAC {} without a cipher", base::quote(macName)));
    }
    return {};
  }
  // An empty name or "none" fails this lookup, so an AES-CTR cipher can't be set up without a MAC.
  mac = findMac(macName);
  if (!mac) return base::Error::New(fmt::format("ssh: unsupported MAC {}", base::quote(macName)));
  if (macKey.size() != mac->keySize) {
    return base::Error::New(
        fmt::format("ssh: {} needs a {}-byte key, got {}", mac->name, mac->keySize, macKey.size()));
  }
  return {};
}

}  // namespace

const std::vector<std::string_view>& cipherNames() {
  // Built once on first use, thread-safe as a function-local static. The views point at string
  // literals, so the returned reference and its names stay valid for the whole run.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& c : kCiphers) {
      if (c.name != kNone) v.push_back(c.name);
    }
    return v;
  }();
  return names;
}

const std::vector<std::string_view>& macNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& m : kMacs) v.push_back(m.name);
    return v;
  }();
  return names;
}

std::optional<CipherInfo> findCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

std::optional<MacInfo> findMac(std::string_view name) {
  for (const auto& m : kMacs) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

bool cipherNeedsMac(std::string_view name) {
  auto c = findCipher(name);
  // An unknown name also gives false, so this can't be used to tell whether a cipher is supported.
  return c && !c->aead && c->name != kNone;
}

// --- sealing ---

PacketSealer::PacketSealer(size_t blockSize, size_t macSize, bool lengthInClear)
    : blockSize_(std::max<size_t>(blockSize, 8)),
      macSize_(macSize),
      lengthInClear_(lengthInClear) {}

PacketSealer::~PacketSealer() = default;

bool PacketSealer::fillPadding(std::span<uint8_t> pad) {
  // Padding is at most blockSize + 3 bytes; refilling a buffer spares a trip through the DRBG
  // for every packet.
  if (sizeof random_ - randomUsed_ < pad.size()) {
    // The buffer starts out marked as used up, so the first packet fills it. Leftover bytes too
    // few for a request are discarded: with 250 of 256 used, a 10-byte padding drops the last 6
    // and refills.
    if (RAND_bytes(random_, sizeof random_) != 1) return false;
    randomUsed_ = 0;
  }
  std::memcpy(pad.data(), random_ + randomUsed_, pad.size());
  randomUsed_ += pad.size();
  return true;
}

base::Error PacketSealer::seal(uint32_t seq, std::span<const uint8_t> payload, Bytes& out) {
  // Rejects huge payloads before any size arithmetic. A payload just under the limit can pass here
  // and still fail the second check, once padding and the padding-length byte are added.
  if (payload.size() > kMaxPacketLength) {
    return base::Error::Wrap(
        fmt::format("ssh: packet too large: payload of {} bytes", payload.size()),
        ErrPacketTooLarge);
  }
  // The aligned part excludes the length field when it is not encrypted with the rest.
  size_t aligned = (lengthInClear_ ? 1 : 5) + payload.size();
  // Gives 1 to blockSize_ bytes, and the next line lifts values below the protocol's minimum of 4
  // by one block. With 16-byte blocks and a 10-byte payload: length in clear, aligned is 11 and
  // pad 5; length encrypted, aligned is 15, pad goes from 1 to 17, and the packet without its MAC
  // is 32 bytes.
  size_t pad = blockSize_ - aligned % blockSize_;
  if (pad < 4) pad += blockSize_;
  // Counts the padding-length byte, payload and padding, but neither the length field itself nor
  // the MAC.
  size_t length = 1 + payload.size() + pad;
  if (length > kMaxPacketLength) {
    return base::Error::Wrap(
        fmt::format("ssh: packet too large: payload of {} bytes", payload.size()),
        ErrPacketTooLarge);
  }
  // Appended piece by piece rather than resized and then overwritten: a bulk packet would
  // otherwise be zeroed first, one more pass over every byte sent.
  const size_t start = out.size();
  uint8_t head[5];
  storeBe32(head, static_cast<uint32_t>(length));
  head[4] = static_cast<uint8_t>(pad);
  out.insert(out.end(), head, head + sizeof head);
  out.insert(out.end(), payload.begin(), payload.end());
  // Makes room for the padding and the MAC or tag, both filled in below.
  out.resize(start + 4 + length + macSize_);
  // Taken only after the last growth of `out`, since the inserts and the resize may move its
  // storage.
  uint8_t* p = out.data() + start;
  base::Error err;
  if (!fillPadding({p + 5 + payload.size(), pad})) {
    err = detail::cryptoError("random padding");
  } else {
    err = protect(seq, {p, 4 + length}, {p + 4 + length, macSize_});
  }
  // Cuts the partly built packet off again, so packets already queued in `out` survive and no
  // unprotected payload is left for sending.
  if (err) out.resize(start);
  return err;
}

// --- opening ---

PacketOpener::PacketOpener(size_t blockSize, size_t macSize, bool lengthInClear)
    : blockSize_(std::max<size_t>(blockSize, 8)),
      macSize_(macSize),
      lengthInClear_(lengthInClear) {}

PacketOpener::~PacketOpener() = default;

base::Result<uint32_t> PacketOpener::packetLength(uint32_t seq, std::span<const uint8_t> first) {
  // Cleared first, so that after any failure below open() refuses to run instead of using an
  // earlier packet's length.
  pending_.reset();
  if (first.size() < firstChunk()) {
    return base::Error::New(fmt::format("ssh: need {} bytes to read the packet length, got {}",
                                        firstChunk(), first.size()));
  }
  // Nothing has been authenticated at this point; the MAC or tag is checked only in open(). The
  // limits below therefore bound how much a caller reads on the strength of this number.
  auto length = readLength(seq, first.first(firstChunk()));
  if (!length) return length;
  uint32_t n = *length;
  if (n > kMaxPacketLength) {
    return base::Error::Wrap(fmt::format("ssh: packet too large: length {}", n), ErrPacketTooLarge);
  }
  // With an encrypted length the whole packet (length field included) is in blocks, and the
  // first block must hold at least the length and padding-length fields.
  size_t aligned = lengthInClear_ ? size_t(n) : size_t(n) + 4;
  // The smallest length, 5, is the padding-length byte plus 4 bytes of padding. With 16-byte
  // blocks, a length of 28 passes when encrypted (28 + 4 = 32) but fails when in clear.
  if (n < 5 || aligned % blockSize_ != 0 || aligned < firstChunk()) {
    return base::Error::Wrap(
        fmt::format("ssh: bad packet length {} for block size {}", n, blockSize_),
        ErrBadPacketLength);
  }
  pending_ = n;
  return n;
}

size_t PacketOpener::remainingAfter(uint32_t packetLength) const {
  size_t total = size_t(packetLength) + 4 + macSize_;
  // For a length of 28, a 32-byte MAC and a 16-byte first chunk, 64 - 16 = 48 bytes remain. The
  // comparison keeps the unsigned subtraction from wrapping.
  return total > firstChunk() ? total - firstChunk() : 0;
}

base::Result<std::span<const uint8_t>> PacketOpener::open(uint32_t seq,
                                                          std::span<uint8_t> wholePacket) {
  if (!pending_) {
    return base::Error::New("ssh: packet opened before its length was read");
  }
  uint32_t length = *pending_;
  // Each length read allows one open(), even a failed one; the next packet must go through
  // packetLength again.
  pending_.reset();
  // The exact match makes the split below sound: length field through padding first, then
  // precisely macSize_ bytes of MAC or tag.
  if (wholePacket.size() != size_t(length) + 4 + macSize_) {
    return base::Error::New(fmt::format("ssh: packet of {} bytes does not match its length {}",
                                        wholePacket.size(), length));
  }
  auto packet = wholePacket.first(size_t(length) + 4);
  // Must come before any field is read, as the padding length is meaningful only once verified and
  // decrypted. The check that follows also requires unprotect to leave the length field in plain
  // text.
  if (auto err = unprotect(seq, packet, wholePacket.subspan(packet.size())); err) return err;
  if (loadBe32(packet.data()) != length) {
    // Only possible when the caller changed the buffer between the two steps.
    return base::Error::Wrap("ssh: bad packet length: length field changed", ErrBadPacketLength);
  }
  size_t pad = packet[4];
  // Keeps the subtraction below from wrapping. A pad of length - 1 is allowed and gives an empty
  // payload; length 16 with pad 5 gives 10 bytes.
  if (pad < 4 || pad >= length) {
    return base::Error::Wrap(
        fmt::format("ssh: bad padding length {} in packet of length {}", pad, length),
        ErrBadPadding);
  }
  return std::span<const uint8_t>(packet.data() + 5, length - 1 - pad);
}

// --- factories ---

base::Result<std::unique_ptr<PacketSealer>> makeSealer(std::string_view cipherName,
                                                       std::string_view macName,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> iv,
                                                       std::span<const uint8_t> macKey) {
  CipherInfo c{};
  std::optional<MacInfo> mac;
  if (auto err = checkArgs(cipherName, macName, key, iv, macKey, c, mac); err) return err;
  // Tested before the AEAD flag, which this cipher also carries; otherwise it would be built as
  // AES-GCM.
  if (c.name == kChacha) return detail::makeChachaSealer(key);
  if (c.aead) return detail::makeGcmSealer(key, iv);
  // "none" also ends up here, with an empty key and a null MAC. The MacInfo pointer refers to a
  // local and is valid only during this call.
  return detail::makeCtrSealer(key, iv, mac ? &*mac : nullptr, macKey);
}

base::Result<std::unique_ptr<PacketOpener>> makeOpener(std::string_view cipherName,
                                                       std::string_view macName,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> iv,
                                                       std::span<const uint8_t> macKey) {
  CipherInfo c{};
  std::optional<MacInfo> mac;
  if (auto err = checkArgs(cipherName, macName, key, iv, macKey, c, mac); err) return err;
  // The same checks and choices as makeSealer, in the same order; a cipher family added to one
  // needs its branch in the other.
  if (c.name == kChacha) return detail::makeChachaOpener(key);
  if (c.aead) return detail::makeGcmOpener(key, iv);
  return detail::makeCtrOpener(key, iv, mac ? &*mac : nullptr, macKey);
}

base::Error detail::cryptoError(std::string_view what) {
  // Takes the oldest queued error, then drops the rest so that a later failure isn't reported with
  // a stale reason. With an empty queue the text stays "unknown error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return base::Error::New(fmt::format("ssh: {}: {}", what, reason));
}

}  // namespace ssh
