// SSH_MSG_KEXINIT: the message, its parser, and algorithm negotiation (RFC 4253 section 7.1),
// including OpenSSH's strict-KEX and RFC 8308 ext-info signalling names.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// Pseudo-algorithms that only signal support for an extension in the kex list; they are never
// chosen as the key exchange.
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kExtInfoServer = "ext-info-s";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

// Limits a received KEXINIT must respect. Names follow RFC 4251 section 6 (printable US-ASCII
// without commas, at most 64 characters).
inline constexpr size_t kMaxAlgorithmNameLength = 64;
inline constexpr size_t kMaxNamesPerList = 128;

struct KexInit {
  std::array<uint8_t, 16> cookie{};
  std::vector<std::string> kexAlgorithms;
  std::vector<std::string> hostKeyAlgorithms;
  std::vector<std::string> ciphersC2S;
  std::vector<std::string> ciphersS2C;
  std::vector<std::string> macsC2S;
  std::vector<std::string> macsS2C;
  std::vector<std::string> compressionC2S;
  std::vector<std::string> compressionS2C;
  std::vector<std::string> languagesC2S;
  std::vector<std::string> languagesS2C;
  bool firstKexFollows = false;
  uint32_t reserved = 0;

  // The whole payload, starting with the message number. The exchange hash needs these exact
  // bytes, so keep them rather than marshalling again.
  Bytes marshal() const;
};

// Parses a KEXINIT payload (starting with the message number). Refuses truncated input,
// malformed or oversized name-lists, and bytes after the reserved field (as OpenSSH does).
base::Result<KexInit> parseKexInit(std::span<const uint8_t> payload);

// The outcome of negotiating two KEXINITs.
struct Negotiated {
  std::string kex;
  std::string hostKey;
  std::string cipherC2S;
  std::string cipherS2C;
  // Empty when the cipher of that direction is an AEAD cipher (its tag is the MAC).
  std::string macC2S;
  std::string macS2C;
  std::string compressionC2S;  // always "none"
  std::string compressionS2C;  // always "none"

  // Signalling names seen in the kex lists. Strict KEX is in force when both are set, and
  // only when these come from the first KEXINIT of the connection.
  bool clientStrictKex = false;
  bool serverStrictKex = false;
  bool clientWantsExtInfo = false;  // "ext-info-c" in the client's list
  bool serverSendsExtInfo = false;  // "ext-info-s" in the server's list

  // Set when that side announced first_kex_packet_follows but guessed wrong: the receiver
  // must silently drop that side's next packet.
  bool ignoreClientGuess = false;
  bool ignoreServerGuess = false;

  bool strictKex() const { return clientStrictKex && serverStrictKex; }
  // Whether the packet guessed by our peer must be dropped.
  bool ignoreGuessedPacket(bool weAreClient) const {
    return weAreClient ? ignoreServerGuess : ignoreClientGuess;
  }
};

// Chooses, for each category, the first client algorithm the server also lists.
base::Result<Negotiated> negotiate(const KexInit& client, const KexInit& server);

// Whether `cipher` carries its own authentication tag, making a separate MAC unused.
bool isAeadCipher(std::string_view cipher);
// The key type whose blob a host-key (signature) algorithm uses: "ssh-rsa" for
// "rsa-sha2-256"/"rsa-sha2-512", otherwise the name itself.
std::string_view hostKeyTypeOf(std::string_view hostKeyAlgorithm);

}  // namespace ssh
