// Sequence-number rules of the transport: a wrap during the first key exchange is fatal
// (strict KEX countermeasure), a wrap afterwards is normal, and SSH_MSG_UNIMPLEMENTED names the
// packet it answers even when that packet was held back during a rekey.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ssh/cipher.h"
#include "ssh/kdf.h"
#include "ssh/kexinit.h"
#include "ssh/messages.h"
#include "ssh/transport.h"
#include "ssh/version.h"
#include "ssh_test_util.h"

namespace ssh {
namespace {

const Signer& hostKey() {
  static const Signer key = generateEd25519();
  return key;
}

TransportConfig serverConfig() {
  TransportConfig tc;
  tc.isClient = false;
  tc.hostKeys = {hostKey()};
  return tc;
}

TransportConfig clientConfig() {
  TransportConfig tc;
  tc.hostKeyCallback = [](const PublicKey&) { return base::Error(); };
  return tc;
}

struct Pair {
  base::Result<std::shared_ptr<Transport>> client = base::Error::New("not run");
  base::Result<std::shared_ptr<Transport>> server = base::Error::New("not run");
};

Pair handshake(const TransportConfig& cc, const TransportConfig& sc) {
  auto [a, b] = sshtest::streamPair();
  auto fut = std::async(std::launch::async, [s = b, sc] {
    auto t = Transport::handshake(s, sc);
    if (!t) s->close();  // so the client does not wait for a server that gave up
    return t;
  });
  Pair p;
  p.client = Transport::handshake(a, cc);
  if (!p.client) a->close();
  p.server = fut.get();
  return p;
}

TEST(SequenceNumbers, WrapDuringTheFirstKeyExchangeIsFatal) {
  constexpr uint32_t kNear = 0xfffffffc;  // KEXINIT, ECDH, NEWKEYS end just before the wrap
  struct Case {
    const char* name;
    bool strict;
    uint32_t clientOut, serverIn;  // the client-to-server direction
    uint32_t serverOut, clientIn;  // the server-to-client direction
    bool clientFails, serverFails;
  };
  const Case cases[] = {
      // The client's second packet would be numbered 2^32-1.
      {"client output wraps", true, 0xfffffffe, 0, 0, 0, true, false},
      {"client output wraps, no strict KEX", false, 0xfffffffe, 0, 0, 0, true, false},
      // The server reads KEXINIT as 2^32-2 and the ECDH init as 2^32-1 (the "none" cipher
      // does not check the numbers, so the client can count from zero).
      {"server input wraps", true, 0, 0xfffffffe, 0, 0, false, true},
      {"server output wraps at its NEWKEYS", true, 0, 0, 0xfffffffd, 0, false, true},
      {"just short of the wrap", true, kNear, kNear, kNear, kNear, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TransportConfig cc = clientConfig(), sc = serverConfig();
    cc.offerStrictKex = sc.offerStrictKex = tc.strict;
    cc.testFirstOutgoingSequence = tc.clientOut;
    cc.testFirstIncomingSequence = tc.clientIn;
    sc.testFirstIncomingSequence = tc.serverIn;
    sc.testFirstOutgoingSequence = tc.serverOut;
    Pair p = handshake(cc, sc);
    for (auto* side : {&p.client, &p.server}) {
      const bool wantFail = side == &p.client ? tc.clientFails : tc.serverFails;
      const bool other = side == &p.client ? tc.serverFails : tc.clientFails;
      if (wantFail) {
        ASSERT_FALSE(side->ok());
        EXPECT_TRUE(base::is(side->error(), ErrKexProtocol)) << side->error().message();
        EXPECT_NE(side->error().message().find("sequence number wrapped"), std::string::npos)
            << side->error().message();
      } else if (!other) {
        ASSERT_TRUE(side->ok()) << side->error().message();
      } else {
        EXPECT_FALSE(side->ok());  // the peer gave up
      }
    }
    if (p.client.ok() && p.server.ok()) {
      // Strict KEX restarted every counter at NEWKEYS.
      EXPECT_EQ((*p.client)->outgoingSequence(), 0u);
      EXPECT_EQ((*p.server)->incomingSequence(), 0u);
      (*p.client)->close();
      (*p.server)->close();
    }
  }
}

TEST(SequenceNumbers, WrapAfterTheFirstKeyExchangeKeepsWorking) {
  // Without strict KEX the counters run on from the first exchange and wrap a few packets
  // later; the ciphers' MACs and nonces depend on them, so every packet must still open.
  constexpr uint32_t kStart = 0xfffffffb;
  for (const char* cipher : {"aes128-ctr", "chacha20-poly1305@openssh.com"}) {
    SCOPED_TRACE(cipher);
    TransportConfig cc = clientConfig(), sc = serverConfig();
    cc.offerStrictKex = sc.offerStrictKex = false;
    cc.algorithms.ciphers = {cipher};
    cc.testFirstOutgoingSequence = cc.testFirstIncomingSequence = kStart;
    sc.testFirstOutgoingSequence = sc.testFirstIncomingSequence = kStart;
    Pair p = handshake(cc, sc);
    ASSERT_TRUE(p.client.ok()) << p.client.error().message();
    ASSERT_TRUE(p.server.ok()) << p.server.error().message();
    auto& client = **p.client;
    auto& server = **p.server;
    constexpr int kPackets = 6;
    std::thread echo([&] {
      for (int i = 0; i < kPackets; ++i) {
        auto got = server.readPacket();
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_FALSE(server.writePacket(*got));
      }
    });
    for (int i = 0; i < kPackets; ++i) {
      Bytes ping = {kMsgGlobalRequest, 0, 0, 0, 1, static_cast<uint8_t>('a' + i), 0};
      ASSERT_FALSE(client.writePacket(ping));
      auto back = client.readPacket();
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, ping);
    }
    echo.join();
    // Client: KEXINIT, ECDH init, NEWKEYS, then six packets: five numbers past the wrap.
    EXPECT_EQ(client.outgoingSequence(), kStart + 9u);
    EXPECT_LT(client.outgoingSequence(), 16u);
    client.close();
    server.close();
  }
}

// A client built from the library's pieces, so a test can put packets where our Transport
// never would: between its KEXINIT and NEWKEYS of a rekey.
class RawClient {
 public:
  explicit RawClient(std::shared_ptr<Stream> s) : s_(std::move(s)) {
    sealer_ = std::move(*makeSealer("none", "none", {}, {}, {}));
    opener_ = std::move(*makeOpener("none", "none", {}, {}, {}));
  }

  bool exchangeVersions() {
    if (s_->write(asBytes(std::string(kVersion) + "\r\n"))) return false;
    auto v = readVersionLine(
        [this]() -> base::Result<uint8_t> {
          if (base::Error err = fill(1)) return err;
          return buf_[pos_++];
        },
        true);
    if (!v) return false;
    serverVersion_ = *v;
    return true;
  }

  // Sends a packet and returns its sequence number.
  uint32_t send(std::span<const uint8_t> payload) {
    EXPECT_TRUE(trySend(payload));
    return outSeq_ - 1;
  }

  // Sends a packet to a server that may have hung up already.
  bool trySend(std::span<const uint8_t> payload) {
    Bytes out;
    EXPECT_FALSE(sealer_->seal(outSeq_++, payload, out));
    return !s_->write(out);
  }

  // Starts a rekey and sends `between` after our KEXINIT, as far as the server takes them.
  void startRekeyWith(const std::vector<Bytes>& between) {
    trySend(kexInit().marshal());
    for (const Bytes& p : between) {
      if (!trySend(p)) return;
    }
  }

  base::Result<Bytes> recv() {
    const size_t first = opener_->firstChunk();
    if (base::Error err = fill(first)) return err;
    auto len = opener_->packetLength(inSeq_, std::span<const uint8_t>(&buf_[pos_], first));
    if (!len) return len.error();
    const size_t whole = first + opener_->remainingAfter(*len);
    if (base::Error err = fill(whole)) return err;
    auto payload = opener_->open(inSeq_++, std::span<uint8_t>(&buf_[pos_], whole));
    if (!payload) return payload.error();
    Bytes out(payload->begin(), payload->end());
    pos_ += whole;
    return out;
  }

  // One key exchange (curve25519, chacha20-poly1305). `between` goes out right after our
  // KEXINIT; the sequence number of each is returned.
  std::vector<uint32_t> keyExchange(const std::vector<Bytes>& between) {
    KexInit k = kexInit();
    Bytes ours = k.marshal();
    send(ours);
    std::vector<uint32_t> seqs;
    for (const Bytes& p : between) seqs.push_back(send(p));
    auto method = std::move(*makeKex("curve25519-sha256"));
    send(marshalKexDhInit(method->publicEncoding(), method->ourPublic()));

    Bytes theirs = expect(kMsgKexInit);
    auto negotiated = negotiate(k, *parseKexInit(theirs));
    EXPECT_TRUE(negotiated.ok());
    if (sessionId_.empty()) strict_ = negotiated.ok() && negotiated->strictKex();
    auto reply = parseKexDhReply(method->publicEncoding(), expect(kMsgKexDhReply));
    EXPECT_TRUE(reply.ok());
    if (!reply.ok()) return seqs;
    auto secret = method->sharedSecret(reply->serverPublic);
    EXPECT_TRUE(secret.ok());
    Bytes h = exchangeHash(*method, kVersion, serverVersion_, ours, theirs, reply->hostKey,
                           method->ourPublic(), reply->serverPublic, *secret);
    if (sessionId_.empty()) sessionId_ = h;
    expect(kMsgNewKeys);
    const uint8_t newKeys = kMsgNewKeys;
    send(std::span<const uint8_t>(&newKeys, 1));

    auto info = *findCipher("chacha20-poly1305@openssh.com");
    KeySizes sizes{info.ivSize, info.keySize, 0};
    SessionKeys keys = deriveSessionKeys(method->hash(), *secret, h, sessionId_, sizes, sizes);
    auto& c2s = keys.clientToServer;
    auto& s2c = keys.serverToClient;
    sealer_ = std::move(*makeSealer(info.name, "", c2s.key, c2s.iv, c2s.macKey));
    opener_ = std::move(*makeOpener(info.name, "", s2c.key, s2c.iv, s2c.macKey));
    if (strict_) outSeq_ = inSeq_ = 0;
    return seqs;
  }

  KexInit kexInit() const {
    KexInit k;
    k.kexAlgorithms = {"curve25519-sha256"};
    if (sessionId_.empty()) k.kexAlgorithms.emplace_back(kStrictKexClient);
    k.hostKeyAlgorithms = {"ssh-ed25519"};
    k.ciphersC2S = k.ciphersS2C = {"chacha20-poly1305@openssh.com"};
    k.macsC2S = k.macsS2C = {"hmac-sha2-256"};
    k.compressionC2S = k.compressionS2C = {"none"};
    return k;
  }

  // The next packet, which must be of type `msg`.
  Bytes expect(uint8_t msg) {
    auto p = recv();
    EXPECT_TRUE(p.ok() && !p->empty() && (*p)[0] == msg)
        << "wanted message " << int(msg) << ", got "
        << (p.ok() ? (p->empty() ? "empty" : std::to_string((*p)[0])) : p.error().message());
    return p.ok() ? *p : Bytes{};
  }

 private:
  static constexpr const char* kVersion = "SSH-2.0-raw";

  base::Error fill(size_t n) {
    while (buf_.size() - pos_ < n) {
      uint8_t tmp[4096];
      auto got = s_->read(tmp);
      if (!got) return got.error();
      if (*got == 0) return ErrEOF;
      buf_.insert(buf_.end(), tmp, tmp + *got);
    }
    return base::Error();
  }

  std::shared_ptr<Stream> s_;
  Bytes buf_;
  size_t pos_ = 0;
  std::unique_ptr<PacketSealer> sealer_;
  std::unique_ptr<PacketOpener> opener_;
  uint32_t outSeq_ = 0, inSeq_ = 0;
  bool strict_ = false;
  Bytes sessionId_;
  std::string serverVersion_;
};

TEST(SequenceNumbers, UnimplementedNamesTheDeferredPacket) {
  auto [a, b] = sshtest::streamPair();
  auto server =
      std::async(std::launch::async, [s = b] { return Transport::handshake(s, serverConfig()); });
  RawClient c(a);
  ASSERT_TRUE(c.exchangeVersions());
  c.keyExchange({});
  auto t = server.get();
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_TRUE((*t)->strictKex());

  // The server answers every packet its readPacket returns with UNIMPLEMENTED, as the Mux
  // does for unknown messages.
  constexpr int kUnknown = 3;
  std::thread answer([tr = *t] {
    for (int i = 0; i < kUnknown; ++i) {
      auto p = tr->readPacket();
      ASSERT_TRUE(p.ok()) << p.error().message();
      ASSERT_FALSE(tr->readerSender().sendUnimplemented());
    }
  });
  // Two unknown messages between our rekey KEXINIT and NEWKEYS are held back until the new
  // keys are in place; a third goes out afterwards.
  std::vector<uint32_t> seqs = c.keyExchange({{200, 'a'}, {201, 'b'}});
  ASSERT_EQ(seqs.size(), 2u);
  seqs.push_back(c.send(Bytes{202, 'c'}));
  std::vector<uint32_t> answered;
  for (int i = 0; i < kUnknown; ++i) {
    Bytes p = c.expect(kMsgUnimplemented);
    Reader r(std::span<const uint8_t>(p).subspan(std::min<size_t>(p.size(), 1)));
    uint32_t seq = 0;
    EXPECT_TRUE(r.u32(seq) && r.empty());
    answered.push_back(seq);
  }
  answer.join();
  EXPECT_EQ(answered, seqs);
  // The held-back packets were numbered before the rekey's NEWKEYS reset the counter.
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 0}));
  (*t)->close();
}

// Connection packets that arrive during a rekey wait for its end; what they may hold is
// bounded in bytes (with a charge per packet), not by their number alone.
TEST(SequenceNumbers, PacketsHeldDuringARekeyAreBoundedByBytes) {
  struct Case {
    const char* name;
    size_t packets;
    size_t size;
    bool fits;
  };
  for (const Case& c : {
           Case{"many small packets", 4000, 2, true},
           Case{"a few large ones", 40, 250 * 1024, false},
           Case{"a great many small ones", 200'000, 2, false},
       }) {
    SCOPED_TRACE(c.name);
    auto [a, b] = sshtest::streamPair();
    auto server =
        std::async(std::launch::async, [s = b] { return Transport::handshake(s, serverConfig()); });
    RawClient client(a);
    ASSERT_TRUE(client.exchangeVersions());
    client.keyExchange({});
    auto t = server.get();
    ASSERT_TRUE(t.ok()) << t.error().message();
    Bytes packet(c.size, 'x');
    packet[0] = 200;
    const std::vector<Bytes> between(c.packets, packet);
    // The server reads on its own thread: the held packets come out after the exchange.
    auto reader = std::async(std::launch::async, [tr = *t, n = c.packets]() -> base::Error {
      for (size_t i = 0; i < n; ++i) {
        auto p = tr->readPacket();
        if (!p) return p.error();
      }
      return base::Error();
    });
    if (c.fits) {
      client.keyExchange(between);
      EXPECT_FALSE(reader.get());
      EXPECT_EQ((*t)->keyExchanges(), 2u);
    } else {
      client.startRekeyWith(between);
      base::Error err = reader.get();
      EXPECT_TRUE(base::is(err, ErrKexProtocol)) << base::errorText(err);
    }
    (*t)->close();
  }
}

}  // namespace
}  // namespace ssh
