// Packet protection for the SSH binary packet protocol (RFC 4253 section 6) with the ciphers
// and MACs OpenSSH offers: chacha20-poly1305@openssh.com, AES-GCM (RFC 5647 as OpenSSH does
// it), AES-CTR (RFC 4344) with HMAC-SHA2 in both the classic and the encrypt-then-MAC form.
//
// One PacketSealer per outgoing direction and one PacketOpener per incoming direction, made
// when NEWKEYS switches keys. Each holds its OpenSSL contexts for its whole life, so sealing
// and opening a packet allocate nothing beyond the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// Largest packet_length field accepted or produced (OpenSSH's limit).
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;

// Fixed errors of this layer, recognisable with base::is through any wrapping.
extern const base::Error ErrMacMismatch;      // "ssh: MAC mismatch" (also a bad AEAD tag)
extern const base::Error ErrPacketTooLarge;   // "ssh: packet too large"
extern const base::Error ErrBadPacketLength;  // "ssh: bad packet length"
extern const base::Error ErrBadPadding;       // "ssh: bad padding length"

struct CipherInfo {
  std::string_view name;
  size_t keySize;    // bytes of encryption key the key exchange derives
  size_t ivSize;     // bytes of IV the key exchange derives (0 when none is used)
  size_t blockSize;  // packet alignment unit (8 for stream-like ciphers)
  bool aead;         // brings its own integrity; the negotiated MAC is not used
};

struct MacInfo {
  std::string_view name;
  size_t keySize;  // bytes of integrity key the key exchange derives
  size_t size;     // bytes appended to each packet
  bool etm;        // encrypt-then-MAC: length in clear, MAC over the ciphertext
};

// The algorithms, strongest and fastest first, as offered in KEXINIT ("none" is never listed).
const std::vector<std::string_view>& cipherNames();
const std::vector<std::string_view>& macNames();

std::optional<CipherInfo> findCipher(std::string_view name);
std::optional<MacInfo> findMac(std::string_view name);
// Whether a MAC has to be negotiated for this cipher: false for AEAD ciphers and "none".
bool cipherNeedsMac(std::string_view name);

// Builds outgoing packets for one direction.
class PacketSealer {
 public:
  virtual ~PacketSealer();
  PacketSealer(const PacketSealer&) = delete;
  PacketSealer& operator=(const PacketSealer&) = delete;

  // Appends one complete packet (length, padding length, payload, random padding, MAC or
  // tag) to `out`; `payload` must not point into `out`. Fails (leaving `out` as it was) when
  // the payload does not fit in one packet or the crypto library fails.
  base::Error seal(uint32_t seq, std::span<const uint8_t> payload, Bytes& out);

 protected:
  PacketSealer(size_t blockSize, size_t macSize, bool lengthInClear);
  // Encrypts `packet` (length field through padding, in plain text) in place and writes the
  // MAC or tag into `mac`.
  virtual base::Error protect(uint32_t seq, std::span<uint8_t> packet, std::span<uint8_t> mac) = 0;

 private:
  bool fillPadding(std::span<uint8_t> pad);

  size_t blockSize_;
  size_t macSize_;
  bool lengthInClear_;
  uint8_t random_[256];
  size_t randomUsed_ = sizeof random_;
};

// Reads incoming packets for one direction in two steps: the first chunk gives the packet
// length, then the rest of the packet is read and opened. After any error the connection
// must be dropped; the opener's stream state is then undefined (but it never crashes).
class PacketOpener {
 public:
  virtual ~PacketOpener();
  PacketOpener(const PacketOpener&) = delete;
  PacketOpener& operator=(const PacketOpener&) = delete;

  // Bytes needed to learn the packet length: 4 when the length travels in clear or has its
  // own key (EtM, AES-GCM, chacha20-poly1305), the cipher block size otherwise.
  size_t firstChunk() const { return lengthInClear_ ? 4 : blockSize_; }
  // The packet_length field from the first firstChunk() bytes of `first`, checked against
  // the limits: at least 5, at most kMaxPacketLength, aligned to the block size.
  base::Result<uint32_t> packetLength(uint32_t seq, std::span<const uint8_t> first);
  // Bytes still to read after the first chunk, including the MAC or tag.
  size_t remainingAfter(uint32_t packetLength) const;
  // Verifies and decrypts the whole packet (first chunk plus remainingAfter bytes, exactly)
  // in place, and returns the payload as a view into it. Must follow packetLength for the
  // same packet and sequence number.
  base::Result<std::span<const uint8_t>> open(uint32_t seq, std::span<uint8_t> wholePacket);

 protected:
  PacketOpener(size_t blockSize, size_t macSize, bool lengthInClear);
  // The packet_length field from the first chunk; a cipher that decrypts the chunk keeps
  // the plain text for unprotect.
  virtual base::Result<uint32_t> readLength(uint32_t seq, std::span<const uint8_t> first) = 0;
  // Authenticates and decrypts `packet` (length field through padding) in place; `mac` is
  // the received MAC or tag.
  virtual base::Error unprotect(uint32_t seq, std::span<uint8_t> packet,
                                std::span<const uint8_t> mac) = 0;

 private:
  size_t blockSize_;
  size_t macSize_;
  bool lengthInClear_;
  std::optional<uint32_t> pending_;
};

// Makes the protection for one direction. `macName` and `macKey` are ignored for AEAD
// ciphers; "none" takes empty keys and the MAC "none" (or an empty name). Key and IV sizes
// must match findCipher/findMac exactly.
base::Result<std::unique_ptr<PacketSealer>> makeSealer(std::string_view cipherName,
                                                       std::string_view macName,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> iv,
                                                       std::span<const uint8_t> macKey);
base::Result<std::unique_ptr<PacketOpener>> makeOpener(std::string_view cipherName,
                                                       std::string_view macName,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> iv,
                                                       std::span<const uint8_t> macKey);

// The per-family constructors behind makeSealer/makeOpener (arguments already checked).
namespace detail {
base::Result<std::unique_ptr<PacketSealer>> makeChachaSealer(std::span<const uint8_t> key);
base::Result<std::unique_ptr<PacketOpener>> makeChachaOpener(std::span<const uint8_t> key);
base::Result<std::unique_ptr<PacketSealer>> makeGcmSealer(std::span<const uint8_t> key,
                                                          std::span<const uint8_t> iv);
base::Result<std::unique_ptr<PacketOpener>> makeGcmOpener(std::span<const uint8_t> key,
                                                          std::span<const uint8_t> iv);
// AES-CTR, or no encryption when `key` is empty; no MAC when `mac` is null.
base::Result<std::unique_ptr<PacketSealer>> makeCtrSealer(std::span<const uint8_t> key,
                                                          std::span<const uint8_t> iv,
                                                          const MacInfo* mac,
                                                          std::span<const uint8_t> macKey);
base::Result<std::unique_ptr<PacketOpener>> makeCtrOpener(std::span<const uint8_t> key,
                                                          std::span<const uint8_t> iv,
                                                          const MacInfo* mac,
                                                          std::span<const uint8_t> macKey);
// "ssh: <what>: <OpenSSL's reason>", clearing OpenSSL's error queue.
base::Error cryptoError(std::string_view what);
}  // namespace detail

}  // namespace ssh
