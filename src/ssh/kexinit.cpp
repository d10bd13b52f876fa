/*
 * Writes and parses KEXINIT payloads and turns a pair of them into one agreed set of algorithms.
 * parseKexInit reads the ten name-lists in the order marshal writes them, and negotiate then runs
 * choose for one category after another, stopping at the first without a usable match. negotiate
 * takes its arguments by role, client first, not as local and remote, so both ends reach the same
 * result from the same two messages.
 */
#include "ssh/kexinit.h"

#include <algorithm>

#include <fmt/format.h>

#include "ssh/messages.h"

namespace ssh {
namespace {

bool isPseudoKex(std::string_view name) {
  return name == kExtInfoClient || name == kExtInfoServer || name == kStrictKexClient ||
         name == kStrictKexServer;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Splits a name-list, refusing empty names, characters outside printable US-ASCII, overlong
// names and too many names.
bool parseNameList(Reader& r, std::vector<std::string>& out) {
  std::span<const uint8_t> raw;
  if (!r.string(raw)) return false;
  out.clear();
  // An empty list is legal, but the loop below would see it as one empty name and refuse it.
  if (raw.empty()) return true;
  size_t start = 0;
  // Running one step past the end closes the last name as if a comma followed. With "a,bc", i = 1
  // stores "a" and i = 4 stores "bc"; with "a,", i = 2 finds a zero-length name and the list is
  // refused.
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] != ',') {
      if (raw[i] < 0x21 || raw[i] > 0x7e) return false;
      continue;
    }
    size_t len = i - start;
    if (len == 0 || len > kMaxAlgorithmNameLength) return false;
    // Tested before the append, so the 128th name is accepted and the 129th refused. A failure can
    // leave `out` partly filled, which is harmless because parseKexInit then drops the whole
    // message.
    if (out.size() == kMaxNamesPerList) return false;
    out.emplace_back(reinterpret_cast<const char*>(raw.data() + start), len);
    start = i + 1;
  }
  return true;
}

std::string listText(const std::vector<std::string>& names) {
  return fmt::format("[{}]", fmt::join(names, " "));
}

// RFC 4253 7.1: the first algorithm on the client's list that the server also supports.
base::Result<std::string> choose(std::string_view what, const std::vector<std::string>& client,
                                 const std::vector<std::string>& server, bool skipPseudo) {
  // The outer loop follows the client's order, so the server's order has no influence: client [a,
  // b] with server [b, a] gives a.
  for (const auto& name : client) {
    // Without this skip, a signalling name present in both lists could be picked as the key
    // exchange.
    if (skipPseudo && isPseudoKex(name)) continue;
    if (contains(server, name)) return std::string(name);
  }
  return base::Error::New(
      fmt::format("ssh: no common algorithm for {}; client offered: {}, server offered: {}", what,
                  listText(client), listText(server)));
}

}  // namespace

Bytes KexInit::marshal() const {
  Writer w;
  w.byte(kMsgKexInit).raw(std::span<const uint8_t>(cookie));
  // This order is the wire order and must match the list in parseKexInit. All ten fields have the
  // same form, so a swap on one side would still parse and silently exchange, say, the two
  // directions.
  for (const auto* list :
       {&kexAlgorithms, &hostKeyAlgorithms, &ciphersC2S, &ciphersS2C, &macsC2S, &macsS2C,
        &compressionC2S, &compressionS2C, &languagesC2S, &languagesS2C}) {
    w.nameList(*list);
  }
  w.boolean(firstKexFollows).u32(reserved);
  return std::move(w).take();
}

base::Result<KexInit> parseKexInit(std::span<const uint8_t> payload) {
  static const base::Error kMalformed = base::Error::New("ssh: malformed KEXINIT message");
  Reader r(payload);
  uint8_t type = 0;
  if (!r.byte(type) || type != kMsgKexInit) return kMalformed;
  KexInit k;
  std::span<const uint8_t> cookie;
  if (!r.raw(k.cookie.size(), cookie)) return kMalformed;
  std::copy(cookie.begin(), cookie.end(), k.cookie.begin());
  for (auto* list :
       {&k.kexAlgorithms, &k.hostKeyAlgorithms, &k.ciphersC2S, &k.ciphersS2C, &k.macsC2S,
        &k.macsS2C, &k.compressionC2S, &k.compressionS2C, &k.languagesC2S, &k.languagesS2C}) {
    if (!parseNameList(r, *list)) return kMalformed;
  }
  // The reserved value is stored as received, not checked; bytes after it make the message
  // malformed.
  if (!r.boolean(k.firstKexFollows) || !r.u32(k.reserved) || !r.empty()) return kMalformed;
  return k;
}

base::Result<Negotiated> negotiate(const KexInit& client, const KexInit& server) {
  Negotiated n;
  // Each marker is looked up only in the list of the side entitled to send it, so a client that
  // lists the server's marker sets no flag.
  n.clientStrictKex = contains(client.kexAlgorithms, kStrictKexClient);
  n.serverStrictKex = contains(server.kexAlgorithms, kStrictKexServer);
  n.clientWantsExtInfo = contains(client.kexAlgorithms, kExtInfoClient);
  n.serverSendsExtInfo = contains(server.kexAlgorithms, kExtInfoServer);

  auto kex = choose("key exchange", client.kexAlgorithms, server.kexAlgorithms, true);
  if (!kex) return kex.error();
  n.kex = std::move(*kex);

  auto hostKey = choose("host key", client.hostKeyAlgorithms, server.hostKeyAlgorithms, false);
  if (!hostKey) return hostKey.error();
  n.hostKey = std::move(*hostKey);

  // Gathers the inputs and outputs of one direction so that a single loop serves both. The
  // pointers refer to the arguments and to `n`, so each choice is written straight into the
  // result.
  struct Direction {
    const char* cipherWhat;
    const char* macWhat;
    const char* compressionWhat;
    const std::vector<std::string>* clientCiphers;
    const std::vector<std::string>* serverCiphers;
    const std::vector<std::string>* clientMacs;
    const std::vector<std::string>* serverMacs;
    const std::vector<std::string>* clientCompression;
    const std::vector<std::string>* serverCompression;
    std::string* cipher;
    std::string* mac;
    std::string* compression;
  };
  const Direction dirs[] = {
      {"client to server cipher", "client to server MAC", "client to server compression",
       &client.ciphersC2S, &server.ciphersC2S, &client.macsC2S, &server.macsC2S,
       &client.compressionC2S, &server.compressionC2S, &n.cipherC2S, &n.macC2S, &n.compressionC2S},
      {"server to client cipher", "server to client MAC", "server to client compression",
       &client.ciphersS2C, &server.ciphersS2C, &client.macsS2C, &server.macsS2C,
       &client.compressionS2C, &server.compressionS2C, &n.cipherS2C, &n.macS2C, &n.compressionS2C},
  };
  // The directions are settled independently: one may use an AEAD cipher and have no MAC while the
  // other uses a cipher with a separate MAC.
  for (const auto& d : dirs) {
    auto cipher = choose(d.cipherWhat, *d.clientCiphers, *d.serverCiphers, false);
    if (!cipher) return cipher.error();
    *d.cipher = std::move(*cipher);
    // An AEAD cipher authenticates by itself; the MAC lists are not consulted (as in OpenSSH).
    if (!isAeadCipher(*d.cipher)) {
      auto mac = choose(d.macWhat, *d.clientMacs, *d.serverMacs, false);
      if (!mac) return mac.error();
      *d.mac = std::move(*mac);
    }
    auto compression = choose(d.compressionWhat, *d.clientCompression, *d.serverCompression, false);
    if (!compression) return compression.error();
    // There is no second try with a later name. If both sides list [zlib, none], choose returns
    // zlib and negotiation fails although "none" is common, so our own list should offer nothing
    // else.
    if (*compression != "none") {
      return base::Error::New(
          fmt::format("ssh: unsupported {} algorithm {}", d.compressionWhat, *compression));
    }
    *d.compression = std::move(*compression);
  }

  // RFC 4253 7: a guess is right only when both sides prefer the same kex and host-key
  // algorithm. The condition is symmetric, so it is the same for either side's guess.
  bool guessRight = !client.kexAlgorithms.empty() && !server.kexAlgorithms.empty() &&
                    client.kexAlgorithms[0] == server.kexAlgorithms[0] &&
                    !client.hostKeyAlgorithms.empty() && !server.hostKeyAlgorithms.empty() &&
                    client.hostKeyAlgorithms[0] == server.hostKeyAlgorithms[0];
  // A guess can be wrong even if it names the method finally chosen. For client [a, b] and server
  // [b, a] the choice is a, but the first names differ, so a packet the client announced is
  // dropped.
  n.ignoreClientGuess = client.firstKexFollows && !guessRight;
  n.ignoreServerGuess = server.firstKexFollows && !guessRight;
  return n;
}

// An AEAD cipher added elsewhere must be listed here too, or negotiate will insist on a common MAC
// for it.
bool isAeadCipher(std::string_view cipher) {
  return cipher == "chacha20-poly1305@openssh.com" || cipher == "aes128-gcm@openssh.com" ||
         cipher == "aes256-gcm@openssh.com";
}

// The result may be a view of `alg` itself, so it must not outlive the caller's string.
std::string_view hostKeyTypeOf(std::string_view alg) {
  if (alg == "rsa-sha2-256" || alg == "rsa-sha2-512") return "ssh-rsa";
  if (alg == "rsa-sha2-256-cert-v01@openssh.com" || alg == "rsa-sha2-512-cert-v01@openssh.com") {
    return "ssh-rsa-cert-v01@openssh.com";
  }
  return alg;
}

}  // namespace ssh
