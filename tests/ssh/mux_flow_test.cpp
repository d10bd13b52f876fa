// Channel data: integrity under flow control, window and packet-size limits, window
// adjustments and window violations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mux_test_util.h"
#include "ssh/mux.h"

namespace ssh {
namespace {

using testing::bytesOf;
using testing::MuxPair;
using testing::RawPeer;

// Deterministic bytes: the same seed gives the same stream on both ends.
struct ByteSource {
  uint64_t state;
  void fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<uint8_t>(state);
    }
  }
};

struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void add(std::span<const uint8_t> d) { EVP_DigestUpdate(ctx, d.data(), d.size()); }
  Bytes finish() {
    Bytes out(32);
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    return out;
  }
  EVP_MD_CTX* ctx;
};

// Writes `total` bytes from `seed` in pieces of varying size, then sends EOF; returns the
// hash of what was written.
Bytes sendAll(Stream& s, uint64_t seed, size_t total, bool eof) {
  ByteSource src{seed};
  Sha256 h;
  Bytes buf(200 * 1024);
  size_t sent = 0, step = 1;
  while (sent < total) {
    size_t n = std::min(total - sent, (step * 7919) % buf.size() + 1);
    std::span<uint8_t> piece(buf.data(), n);
    src.fill(piece);
    h.add(piece);
    EXPECT_FALSE(s.write(piece));
    sent += n;
    ++step;
  }
  if (eof) {
    EXPECT_FALSE(s.closeWrite());
  }
  return h.finish();
}

// Reads until end of stream; returns the hash and counts the bytes.
Bytes readAll(Stream& s, size_t& count) {
  Sha256 h;
  Bytes buf(50 * 1024);
  count = 0;
  for (size_t step = 1;; ++step) {
    auto n = s.read(std::span<uint8_t>(buf.data(), (step * 104729) % buf.size() + 1));
    EXPECT_TRUE(n.ok()) << base::errorText(n.error());
    if (!n || *n == 0) break;
    h.add(std::span<const uint8_t>(buf.data(), *n));
    count += *n;
  }
  return h.finish();
}

// Records the largest channel data payload that goes through.
class SpyConn final : public PacketConn {
 public:
  explicit SpyConn(std::shared_ptr<PacketConn> inner) : inner_(std::move(inner)) {}
  base::Error writePacket(std::span<const uint8_t> p) override {
    if (!p.empty() && (p[0] == kMsgChannelData || p[0] == kMsgChannelExtendedData)) {
      Reader r(p.subspan(1));
      uint32_t id, code, len = 0;
      r.u32(id);
      if (p[0] == kMsgChannelExtendedData) r.u32(code);
      r.u32(len);
      uint32_t prev = maxData.load();
      while (len > prev && !maxData.compare_exchange_weak(prev, len)) {
      }
    }
    return inner_->writePacket(p);
  }
  base::Result<Bytes> readPacket(ReadRole role) override { return inner_->readPacket(role); }
  ReaderSender& readerSender() override { return inner_->readerSender(); }
  void close() override { inner_->close(); }
  std::atomic<uint32_t> maxData{0};

 private:
  std::shared_ptr<PacketConn> inner_;
};

TEST(MuxFlow, BulkTransferBothWaysKeepsDataIntactUnderFlowControl) {
  struct Case {
    const char* name;
    uint32_t window;
    uint32_t maxPacket;
    size_t bytes;
  };
  for (const Case& c : {
           Case{"tiny window, odd packet size", 3000, 1000, 1 << 20},
           Case{"small window", 64 * 1024, 16 * 1024, 16 << 20},
           Case{"defaults", MuxConfig().windowSize, MuxConfig().maxPacket, 16 << 20},
       }) {
    SCOPED_TRACE(c.name);
    auto [a, b] = makePacketPipe();
    auto spyA = std::make_shared<SpyConn>(a), spyB = std::make_shared<SpyConn>(b);
    MuxConfig cfg;
    cfg.windowSize = c.window;
    cfg.maxPacket = c.maxPacket;
    cfg.channelTypes = {"session"};
    Mux client(spyA, cfg), server(spyB, cfg);
    base::Result<Channel> sch = base::Error::New("none");
    std::thread acceptor([&] {
      auto in = server.acceptChannel("session");
      if (in) sch = in->accept();
    });
    auto cch = client.openChannel("session");
    acceptor.join();
    ASSERT_TRUE(cch.ok() && sch.ok());
    Channel up = *cch, down = *sch;
    ChannelStderr upErr = up.stderrStream(), downErr = down.stderrStream();

    Bytes sentUp, sentDown, sentErr, gotUp, gotDown, gotErr;
    size_t nUp = 0, nDown = 0, nErr = 0;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { sentUp = sendAll(up, 1, c.bytes, true); });
    threads.emplace_back([&] {
      sentErr = sendAll(downErr, 3, c.bytes / 8, false);
      sentDown = sendAll(down, 2, c.bytes, true);
    });
    threads.emplace_back([&] { gotUp = readAll(down, nUp); });
    threads.emplace_back([&] { gotDown = readAll(up, nDown); });
    threads.emplace_back([&] { gotErr = readAll(upErr, nErr); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(nUp, c.bytes);
    EXPECT_EQ(nDown, c.bytes);
    EXPECT_EQ(nErr, c.bytes / 8);
    EXPECT_EQ(gotUp, sentUp);
    EXPECT_EQ(gotDown, sentDown);
    EXPECT_EQ(gotErr, sentErr);
    EXPECT_GT(spyA->maxData.load(), 0u);
    EXPECT_LE(spyA->maxData.load(), c.maxPacket);
    EXPECT_LE(spyB->maxData.load(), c.maxPacket);
    // Both sides kept within the windows: neither connection ended.
    EXPECT_FALSE(client.done().isSet());
    EXPECT_FALSE(server.done().isSet());
    size_t rest = 0;
    EXPECT_EQ(readAll(downErr, rest), Sha256().finish());  // the client sent no stderr
  }
}

Bytes dataPacket(uint32_t id, size_t n, uint8_t fill = 'x') {
  Bytes data(n, fill);
  return Writer().byte(kMsgChannelData).u32(id).string(data).bytes();
}

// Reads DATA packets from the Mux until `total` bytes arrived; checks each against the limit.
size_t readData(RawPeer& peer, size_t total, uint32_t maxPacket) {
  size_t got = 0;
  while (got < total) {
    Bytes p = peer.expect(kMsgChannelData);
    if (p.size() < 9) return got;
    size_t len = p.size() - 9;
    EXPECT_LE(len, maxPacket);
    got += len;
  }
  return got;
}

TEST(MuxFlow, WriterWaitsForWindowAndSplitsAtPeerMaxPacket) {
  RawPeer peer;
  Channel ch = peer.openFromMux(/*window=*/10, /*maxPacket=*/4, /*peerId=*/3);
  EXPECT_EQ(ch.peerMaxPacket(), 4u);
  base::Error writeErr = base::Error::New("not done");
  std::thread writer([&] { writeErr = ch.write(Bytes(25, 'a')); });
  EXPECT_EQ(readData(peer, 10, 4), 10u);
  // The window is used up: the writer is stuck, so the next packet is our marker.
  ASSERT_TRUE(ch.sendRequest("marker", false).ok());
  peer.expect(kMsgChannelRequest);
  peer.send(Writer().byte(kMsgChannelWindowAdjust).u32(ch.localId()).u32(7).bytes());
  EXPECT_EQ(readData(peer, 7, 4), 7u);
  peer.send(Writer().byte(kMsgChannelWindowAdjust).u32(ch.localId()).u32(1000).bytes());
  EXPECT_EQ(readData(peer, 8, 4), 8u);
  writer.join();
  EXPECT_FALSE(writeErr);
}

Bytes windowAdjust(uint32_t id, uint32_t n) {
  return Writer().byte(kMsgChannelWindowAdjust).u32(id).u32(n).bytes();
}

TEST(MuxFlow, PacedWriterKeepsAnEighthOfTheWindowInFlight) {
  RawPeer peer;
  Channel ch = peer.openFromMux(/*window=*/800, /*maxPacket=*/100, /*peerId=*/3);
  ch.paceSends();
  base::Error writeErr = base::Error::New("not done");
  std::thread writer([&] { writeErr = ch.write(Bytes(2000, 'a')); });
  EXPECT_EQ(readData(peer, 100, 100), 100u);
  // 700 bytes of window are left, but the writer holds them back: the marker comes next.
  ASSERT_TRUE(ch.sendRequest("marker", false).ok());
  peer.expect(kMsgChannelRequest);
  // A grant lets exactly as much more go.
  peer.send(windowAdjust(ch.localId(), 40));
  EXPECT_EQ(readData(peer, 40, 100), 40u);
  ASSERT_TRUE(ch.sendRequest("marker", false).ok());
  peer.expect(kMsgChannelRequest);
  // Granting what arrives (as a client that keeps up does) lets the rest through.
  size_t got = 140;
  uint32_t unreturned = 100;  // 140 arrived, 40 granted back
  while (got < 2000) {
    peer.send(windowAdjust(ch.localId(), unreturned));
    const size_t n = readData(peer, std::min<size_t>(100, 2000 - got), 100);
    got += n;
    unreturned = static_cast<uint32_t>(n);
  }
  writer.join();
  EXPECT_FALSE(writeErr);
  EXPECT_EQ(ch.pacedShare(), 1u);
}

// A peer that grants window only after more than the paced share arrived would wait for ever
// for the paced writer: after a stall the writer sends five eighths of the window, after
// another all of it, and stops pacing.
TEST(MuxFlow, PacingWidensForAPeerThatGrantsLate) {
  RawPeer peer;
  Channel ch = peer.openFromMux(/*window=*/800, /*maxPacket=*/100, /*peerId=*/3);
  ch.paceSends();
  EXPECT_EQ(ch.pacedShare(), 1u);
  base::Error writeErr = base::Error::New("not done");
  std::thread writer([&] { writeErr = ch.write(Bytes(2400, 'a')); });
  EXPECT_EQ(readData(peer, 100, 100), 100u);
  EXPECT_EQ(readData(peer, 400, 100), 400u);
  EXPECT_EQ(ch.pacedShare(), 5u);
  EXPECT_EQ(readData(peer, 300, 100), 300u);
  EXPECT_EQ(ch.pacedShare(), 8u);
  for (int round = 0; round < 2; ++round) {
    peer.send(windowAdjust(ch.localId(), 800));
    EXPECT_EQ(readData(peer, 800, 100), 800u);
  }
  writer.join();
  EXPECT_FALSE(writeErr);
}

// A fixed window (the adaptive one adjusts earlier and follows the link: receive_window_test).
TEST(MuxFlow, WindowAdjustAfterHalfTheWindowIsRead) {
  RawPeer peer(
      {.windowSize = 1000, .adaptiveWindow = false, .maxPacket = 500, .channelTypes = {"session"}});
  Channel ch = peer.openToMux("session", 8);
  peer.send(dataPacket(ch.localId(), 500));
  Bytes buf(400);
  ASSERT_EQ(*ch.read(buf), 400u);
  ASSERT_TRUE(ch.sendRequest("marker", false).ok());
  peer.expect(kMsgChannelRequest);  // no adjustment yet: 400 < 500
  ASSERT_EQ(*ch.read(buf), 100u);
  EXPECT_EQ(peer.expect(kMsgChannelWindowAdjust),
            Writer().byte(kMsgChannelWindowAdjust).u32(8).u32(500).bytes());
  // The whole window is free again: the peer may fill it.
  peer.send(dataPacket(ch.localId(), 500));
  peer.send(dataPacket(ch.localId(), 500));
  size_t got = 0;
  while (got < 1000) {
    auto n = ch.read(buf);
    ASSERT_TRUE(n.ok()) << base::errorText(n.error());
    got += *n;
  }
  EXPECT_FALSE(peer.mux->done().isSet());
}

TEST(MuxFlow, DataBeyondTheWindowEndsTheConnection) {
  struct Case {
    const char* name;
    std::vector<size_t> packets;
    bool extended;
  };
  for (const Case& c :
       {Case{"one packet", {1001}, false}, Case{"in pieces", {600, 300, 101}, false},
        Case{"stderr counts too", {1000, 1}, true}}) {
    SCOPED_TRACE(c.name);
    RawPeer peer({.windowSize = 1000, .channelTypes = {"session"}});
    Channel ch = peer.openToMux("session");
    base::Result<size_t> blocked = base::Error();
    std::thread reader([&] {
      Bytes buf(10);
      auto s = ch.stderrStream();
      // The stderr reader sits blocked until the connection fails (no stderr data here
      // except in the last case, where it drains and then fails).
      for (;;) {
        blocked = s.read(buf);
        if (!blocked || *blocked == 0) break;
      }
    });
    for (size_t i = 0; i < c.packets.size(); ++i) {
      Bytes data(c.packets[i], 'z');
      if (c.extended && i == c.packets.size() - 1) {
        peer.send(
            Writer().byte(kMsgChannelExtendedData).u32(ch.localId()).u32(1).string(data).bytes());
      } else {
        peer.send(dataPacket(ch.localId(), c.packets[i]));
      }
    }
    base::Error err = peer.mux->wait();
    EXPECT_TRUE(base::is(err, ErrProtocol)) << base::errorText(err);
    reader.join();
    EXPECT_FALSE(blocked.ok());
    EXPECT_TRUE(base::is(blocked.error(), ErrProtocol));
  }
}

}  // namespace
}  // namespace ssh
