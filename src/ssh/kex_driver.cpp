// The key exchange as the transport runs it on its reader thread: KEXINIT negotiation, the
// method's INIT/REPLY, host-key signature, NEWKEYS per direction (RFC 4253 sections 7 and 8),
// strict KEX (OpenSSH PROTOCOL, "kex-strict") and the server's EXT_INFO (RFC 8308).
#include <fmt/format.h>

#include <algorithm>

#include "ssh/kdf.h"
#include "ssh/kex_methods.h"
#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/transport.h"

namespace ssh {

namespace {

// The connection packets the peer may send after its last packet before our KEXINIT reached
// it: what was in flight (at most the windows we granted, in practice much less). Counted in
// bytes with a charge per packet, so that tiny packets cannot pile up either.
constexpr size_t kMaxDeferredBytes = 8 * 1024 * 1024;
constexpr size_t kDeferredPacketCharge = 64;

base::Error kexError(std::string_view what) {
  return base::Error::Wrap(fmt::format("ssh: key exchange: {}", what), ErrKexProtocol);
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

KeySizes keySizesFor(const std::string& cipher, const std::string& mac) {
  KeySizes k;
  if (auto c = findCipher(cipher)) {
    k.keyLength = c->keySize;
    k.ivLength = c->ivSize;
  }
  if (!mac.empty()) {
    if (auto m = findMac(mac)) k.macKeyLength = m->keySize;
  }
  return k;
}

}  // namespace

base::Result<Bytes> Transport::readKexPacket(bool firstKex) {
  for (;;) {
    auto p = readRawPacket();
    if (!p) return p.error();
    if (p->empty()) return kexError("empty packet");
    const uint8_t msg = (*p)[0];
    if (msg == kMsgDisconnect) return disconnectError(*p);
    if (firstKex && strict_ && msg != kMsgNewKeys && (msg < 30 || msg > 49)) {
      return kexError(fmt::format("message {} during the initial strict key exchange", msg));
    }
    if (msg == kMsgIgnore || msg == kMsgDebug || msg == kMsgUnimplemented) continue;
    if (msg == kMsgKexInit) return kexError("second KEXINIT during a key exchange");
    if (msg == kMsgNewKeys || (msg >= 30 && msg <= 49)) {
      if (dropNextKexPacket_) {
        // The peer's guessed first packet for a method we did not choose.
        dropNextKexPacket_ = false;
        continue;
      }
      return std::move(*p);
    }
    if (firstKex) return kexError(fmt::format("message {} during the initial key exchange", msg));
    // A connection message the peer sent before it saw our KEXINIT: keep it for later, within
    // reason (a well-behaved peer stops sending them once it has our KEXINIT).
    deferredBytes_ += p->size() + kDeferredPacketCharge;
    if (deferredBytes_ > kMaxDeferredBytes) return kexError("too many packets during rekey");
    deferred_.emplace_back(lastSeqRead_, std::move(*p));
  }
}

base::Error Transport::handleKexInit(Bytes peerPayload) {
  auto theirs = parseKexInit(peerPayload);
  if (!theirs) return theirs.error();
  Bytes ourPayload;
  {
    std::lock_guard lock(writeMu_);
    if (!kexSending_) {
      if (base::Error err = sendKexInitLocked()) return err;
    }
    ourPayload = ourKexInit_;
  }
  auto ours = parseKexInit(ourPayload);
  if (!ours) return ours.error();
  const KexInit& client = config_.isClient ? *ours : *theirs;
  const KexInit& server = config_.isClient ? *theirs : *ours;
  auto n = negotiate(client, server);
  if (!n) return n.error();

  const bool firstKex = !firstKexDone_;
  if (firstKex) {
    strict_ = n->strictKex();
    if (strict_ && packetsRead_ != 1) {
      return kexError("strict KEX: KEXINIT was not the peer's first packet");
    }
  }
  dropNextKexPacket_ = n->ignoreGuessedPacket(config_.isClient);
  if (config_.isClient) return runClientKex(ourPayload, peerPayload, *n, firstKex);
  return runServerKex(ourPayload, peerPayload, *n, firstKex);
}

base::Error Transport::runClientKex(const Bytes& ourPayload, const Bytes& theirPayload,
                                    const Negotiated& n, bool firstKex) {
  std::unique_ptr<KexMethod> guessed = std::move(guessedKex_);
  if (guessed && (n.ignoreClientGuess || n.kex != guessedKexName_)) guessed.reset();
  if (!guessed) {
    // No guess, or the server drops it: its first choice differs from ours.
    auto method = makeKex(n.kex, KexRole::Client);
    if (!method) return method.error();
    guessed = std::move(*method);
    if (base::Error err =
            writeKexPacket(marshalKexDhInit(guessed->publicEncoding(), guessed->ourPublic()))) {
      return err;
    }
  }
  KexMethod& m = *guessed;
  auto payload = readKexPacket(firstKex);
  if (!payload) return payload.error();
  if ((*payload)[0] != kMsgKexDhReply) {
    return kexError(fmt::format("expected the key exchange reply, got message {}", (*payload)[0]));
  }
  auto reply = parseKexDhReply(m.publicEncoding(), *payload);
  if (!reply) return reply.error();
  auto key = parsePublicKey(reply->hostKey);
  if (!key)
    return base::Error::Wrap(fmt::format("ssh: bad host key: {}", key.error().message()),
                             key.error());
  if (key->type() != hostKeyTypeOf(n.hostKey)) {
    return kexError(fmt::format("host key of type {} for algorithm {}", key->type(), n.hostKey));
  }
  auto k = m.sharedSecret(reply->serverPublic);
  if (!k) return k.error();
  Bytes h = exchangeHash(m, config_.version, peerVersion_, ourPayload, theirPayload, reply->hostKey,
                         m.ourPublic(), reply->serverPublic, *k);
  VerifyOptions opts;
  opts.algorithm = n.hostKey;
  if (base::Error err = key->verify(h, reply->signature, opts)) {
    return base::Error::Wrap(fmt::format("ssh: host key signature: {}", err.message()), err);
  }
  if (firstKex) {
    // Only a key that proved possession of its private half reaches the callback.
    if (base::Error err = config_.hostKeyCallback(*key)) return err;
    hostKey_ = *key;
  } else if (!(*key == hostKey_)) {
    return kexError("the server's host key changed during rekeying");
  }
  return finishKex(n, m.hash(), *k, h, firstKex);
}

base::Error Transport::runServerKex(const Bytes& ourPayload, const Bytes& theirPayload,
                                    const Negotiated& n, bool firstKex) {
  const Signer* signer = nullptr;
  for (const Signer& s : config_.hostKeys) {
    auto algs = s.algorithms();
    if (std::find(algs.begin(), algs.end(), n.hostKey) != algs.end()) {
      signer = &s;
      break;
    }
  }
  if (!signer) return kexError(fmt::format("no host key for algorithm {}", n.hostKey));
  auto method = makeKex(n.kex, KexRole::Server);
  if (!method) return method.error();
  KexMethod& m = **method;
  auto payload = readKexPacket(firstKex);
  if (!payload) return payload.error();
  auto clientPublic = parseKexDhInit(m.publicEncoding(), *payload);
  if (!clientPublic) return clientPublic.error();
  auto k = m.sharedSecret(*clientPublic);
  if (!k) return k.error();
  const Bytes& blob = signer->publicKey().blob();
  Bytes h = exchangeHash(m, peerVersion_, config_.version, theirPayload, ourPayload, blob,
                         *clientPublic, m.ourPublic(), *k);
  auto sig = signer->sign(h, n.hostKey);
  if (!sig) return sig.error();
  KexDhReply reply{blob, m.ourPublic(), std::move(*sig)};
  if (base::Error err = writeKexPacket(marshalKexDhReply(m.publicEncoding(), reply))) return err;
  if (firstKex) hostKey_ = signer->publicKey();
  return finishKex(n, m.hash(), *k, h, firstKex);
}

base::Error Transport::finishKex(const Negotiated& n, HashAlg hash, std::span<const uint8_t> k,
                                 const Bytes& h, bool firstKex) {
  if (firstKex) sessionId_ = h;
  KeySizes c2s = keySizesFor(n.cipherC2S, n.macC2S);
  KeySizes s2c = keySizesFor(n.cipherS2C, n.macS2C);
  SessionKeys keys = deriveSessionKeys(hash, k, h, sessionId_, c2s, s2c);
  const bool client = config_.isClient;
  DirectionKeys& outKeys = client ? keys.clientToServer : keys.serverToClient;
  DirectionKeys& inKeys = client ? keys.serverToClient : keys.clientToServer;
  auto sealer = makeSealer(client ? n.cipherC2S : n.cipherS2C, client ? n.macC2S : n.macS2C,
                           outKeys.key, outKeys.iv, outKeys.macKey);
  if (!sealer) return sealer.error();
  auto opener = makeOpener(client ? n.cipherS2C : n.cipherC2S, client ? n.macS2C : n.macC2S,
                           inKeys.key, inKeys.iv, inKeys.macKey);
  if (!opener) return opener.error();

  {
    std::lock_guard lock(writeMu_);
    const uint8_t newKeys = kMsgNewKeys;
    if (base::Error err = sealAndSendLocked(std::span<const uint8_t>(&newKeys, 1))) return err;
    sealer_ = std::move(*sealer);
    if (strict_) out_.seq = 0;
    out_.bytes = out_.packets = 0;
    if (!client && firstKex && n.clientWantsExtInfo) {
      // RFC 8308 2.4: right after our first NEWKEYS, before anything else can go out.
      Writer ext;
      ext.byte(kMsgExtInfo).u32(1).string("server-sig-algs");
      ext.string(joinNames(serverSignatureAlgorithms()));
      if (base::Error err = sealAndSendLocked(ext.bytes())) return err;
    }
    // The reader's packets held since our KEXINIT go first under the new keys, ahead of the
    // application writers that wake below.
    if (base::Error err = flushHeldLocked()) return err;
    kexSending_ = false;
    kexDone_.notify_all();
  }

  auto p = readKexPacket(firstKex);
  if (!p) return p.error();
  if ((*p)[0] != kMsgNewKeys || p->size() != 1) {
    return kexError(fmt::format("expected NEWKEYS, got message {}", (*p)[0]));
  }
  opener_ = std::move(*opener);
  if (strict_) in_.seq = 0;
  in_.bytes = in_.packets = 0;
  firstKexDone_ = true;
  std::lock_guard lock(writeMu_);
  ++kexCount_;
  negotiated_ = n;
  return base::Error();
}

}  // namespace ssh
