// A hostile peer against the Mux, message by message: floods of requests and opens, windows
// pushed past 2^32, data in pieces too small to pay for their buffers, standard error that
// nobody reads. Whatever it sends, the Mux must hold bounded memory and either carry on or end
// the connection with a protocol error.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mux_test_util.h"
#include "ssh/byte_queue.h"
#include "ssh/mux_internal.h"

namespace ssh {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;

constexpr auto kHangGuard = 60s;

Bytes wantReplyRequest() {
  return Writer().byte(kMsgGlobalRequest).string("x@test").boolean(true).bytes();
}

Bytes dataPacket(uint32_t id, std::span<const uint8_t> data) {
  return Writer().byte(kMsgChannelData).u32(id).string(data).bytes();
}

Bytes stderrPacket(uint32_t id, size_t n) {
  return Writer().byte(kMsgChannelExtendedData).u32(id).u32(1).string(Bytes(n, 'e')).bytes();
}

// Sends a request the Mux refuses (its config must refuse global requests) and reads up to
// the refusal: the reader has then handled everything sent before. Returns the window the
// adjustments on the way granted.
uint64_t barrier(RawPeer& peer) {
  peer.send(wantReplyRequest());
  uint64_t granted = 0;
  for (;;) {
    Bytes p = peer.next();
    if (p.empty()) {
      ADD_FAILURE() << "connection ended";
      return granted;
    }
    if (p[0] == kMsgRequestFailure) return granted;
    EXPECT_EQ(p[0], kMsgChannelWindowAdjust);
    Reader r(std::span<const uint8_t>(p).subspan(1));
    uint32_t id = 0, n = 0;
    r.u32(id);
    r.u32(n);
    granted += n;
  }
}

TEST(MuxHostile, TinyDataPacketsCostTheirBytesNotAPacketEach) {
  RawPeer peer({.refuseGlobalRequests = true, .channelTypes = {"session"}});
  Channel ch = peer.openToMux("session");
  constexpr size_t kPackets = 100'000;
  for (size_t i = 0; i < kPackets; ++i) {
    const uint8_t b = static_cast<uint8_t>(i * 7);
    peer.send(dataPacket(ch.localId(), {&b, 1}));
  }
  EXPECT_EQ(barrier(peer), 0u);
  EXPECT_LE(ch.bufferedMemory(), kPackets + 2 * ByteQueue::kBlockSize);
  Bytes got(kPackets);
  for (size_t n = 0; n < got.size();) {
    auto k = ch.read(std::span<uint8_t>(got).subspan(n));
    ASSERT_TRUE(k.ok() && *k > 0);
    n += *k;
  }
  for (size_t i = 0; i < kPackets; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7)) << i;
}

TEST(MuxHostile, DiscardedStderrIsCreditedBackSoThePeerKeepsSending) {
  constexpr uint32_t kWindow = 4096;
  constexpr size_t kPiece = 1024;
  // A fixed window: the peer waiting at its edge for each barrier would otherwise let it grow.
  RawPeer peer({.windowSize = kWindow,
                .adaptiveWindow = false,
                .refuseGlobalRequests = true,
                .channelTypes = {"session"}});
  Channel ch = peer.openToMux("session");
  uint64_t window = kWindow;
  // Unread standard error holds the window until the owner declares it will not read it; then
  // what was queued comes back at once.
  peer.send(stderrPacket(ch.localId(), kWindow / 2));
  window -= kWindow / 2;
  EXPECT_EQ(barrier(peer), 0u);
  ch.discardStderr();
  window += barrier(peer);
  EXPECT_EQ(window, kWindow);
  // From then on the peer streams many windows' worth, spending only what it was granted.
  for (size_t sent = 0; sent < 16 * kWindow; sent += kPiece) {
    if (window < kPiece) window += barrier(peer);
    ASSERT_GE(window, kPiece) << "the peer's window ran dry after " << sent << " bytes";
    peer.send(stderrPacket(ch.localId(), kPiece));
    window -= kPiece;
  }
  EXPECT_EQ(barrier(peer) + window, kWindow);
  EXPECT_EQ(ch.bufferedMemory(), 0u);
  // The data stream keeps its own accounting.
  const Bytes hello = {'h', 'i'};
  peer.send(dataPacket(ch.localId(), hello));
  uint8_t buf[8];
  auto n = ch.read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(buf, buf + *n), hello);
}

TEST(MuxHostile, DiscardedStderrKeepsOnlyWhatFitsForAReader) {
  RawPeer peer({.refuseGlobalRequests = true, .channelTypes = {"session"}});
  Channel ch = peer.openToMux("session");
  ch.discardStderr(150);
  peer.send(Writer().byte(kMsgChannelExtendedData).u32(ch.localId()).u32(1).string("a").bytes());
  peer.send(stderrPacket(ch.localId(), 100));
  peer.send(stderrPacket(ch.localId(), 100));  // would pass the 150 kept: dropped
  peer.send(Writer().byte(kMsgChannelEof).u32(ch.localId()).bytes());
  EXPECT_EQ(barrier(peer), 0u);  // all handled before anyone reads; too little for an adjust
  ChannelStderr err = ch.stderrStream();
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto n = err.read(buf);
    ASSERT_TRUE(n.ok()) << base::errorText(n.error());
    if (*n == 0) break;
    got.append(buf, buf + *n);
  }
  EXPECT_EQ(got, "a" + std::string(100, 'e'));
}

TEST(MuxHostile, GlobalRequestFloodIsRefusedBeyondTheQueue) {
  RawPeer peer({.maxQueuedGlobalRequests = 4});
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) peer.send(wantReplyRequest());
  // The reader answers an unknown message at once: after that, it has handled the flood, and
  // the application takes what was queued.
  peer.send(Bytes{200});
  peer.expect(kMsgUnimplemented);
  for (int i = 0; i < 4; ++i) {
    auto req = peer.mux->acceptGlobalRequest();
    ASSERT_TRUE(req.ok());
    ASSERT_FALSE(req->reply(true));
  }
  // Answers in request order: the queued ones, then the refusals.
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_EQ(peer.next()[0], i < 4 ? kMsgRequestSuccess : kMsgRequestFailure) << i;
  }
  // The connection carries on.
  peer.send(Writer().byte(kMsgGlobalRequest).string("last").boolean(false).bytes());
  auto last = peer.mux->acceptGlobalRequest();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->name(), "last");
}

TEST(MuxHostile, UnansweredRequestsBeyondTheLimitEndTheConnection) {
  struct Case {
    const char* name;
    bool channel;
  };
  for (const Case& c : {Case{"global requests", false}, Case{"channel requests", true}}) {
    SCOPED_TRACE(c.name);
    RawPeer peer(
        {.channelTypes = {"session"}, .maxQueuedGlobalRequests = 1, .maxQueuedChannelRequests = 1});
    std::optional<Channel> ch;
    if (c.channel) ch = peer.openToMux("session");
    // The first is queued and never answered, so every refusal after it must wait its turn.
    for (size_t i = 0; i <= detail::ReplyOrder::kMaxPending; ++i) {
      peer.send(c.channel ? Writer()
                                .byte(kMsgChannelRequest)
                                .u32(ch->localId())
                                .string("x@test")
                                .boolean(true)
                                .bytes()
                          : wantReplyRequest());
    }
    ASSERT_TRUE(peer.mux->done().waitFor(kHangGuard)) << "the Mux kept holding refusals";
    base::Error err = peer.mux->wait();
    EXPECT_TRUE(base::is(err, ErrProtocol)) << base::errorText(err);
  }
}

TEST(MuxHostile, ChannelOpenFloodIsRefusedBeyondTheQueue) {
  RawPeer peer({.channelTypes = {"session"}, .maxQueuedChannelOpens = 4});
  constexpr uint32_t kFlood = 1000;
  for (uint32_t i = 0; i < kFlood; ++i) {
    peer.send(Writer().byte(kMsgChannelOpen).string("session").u32(i).u32(1024).u32(1024).bytes());
  }
  for (uint32_t i = 4; i < kFlood; ++i) {
    Bytes p = peer.expect(kMsgChannelOpenFailure);
    Reader r(std::span<const uint8_t>(p).subspan(1));
    uint32_t recipient = 0, reason = 0;
    r.u32(recipient);
    r.u32(reason);
    ASSERT_EQ(recipient, i);
    ASSERT_EQ(reason, kOpenResourceShortage);
  }
  std::vector<Channel> accepted;
  for (uint32_t i = 0; i < 4; ++i) {
    auto in = peer.mux->acceptChannel("session");
    ASSERT_TRUE(in.ok());
    auto ch = in->accept();
    ASSERT_TRUE(ch.ok());
    accepted.push_back(std::move(*ch));
    peer.expect(kMsgChannelOpenConfirmation);
  }
}

TEST(MuxHostile, WindowAdjustsPastTwoToThe32AreCapped) {
  RawPeer peer;
  Channel ch = peer.openFromMux(0, 1 << 15);
  for (uint32_t n : {0xffffffffu, 0xffffffffu, 5u}) {
    peer.send(Writer().byte(kMsgChannelWindowAdjust).u32(ch.localId()).u32(n).bytes());
  }
  // A window that wrapped would have left 3 bytes and stalled the writer.
  const Bytes payload(100'000, 'w');
  auto writer = std::async(std::launch::async, [&] { return ch.write(payload); });
  ASSERT_EQ(writer.wait_for(kHangGuard), std::future_status::ready) << "the writer stalled";
  EXPECT_FALSE(writer.get());
  size_t received = 0;
  while (received < payload.size()) {
    Bytes p = peer.expect(kMsgChannelData);
    ASSERT_GT(p.size(), 9u);
    received += p.size() - 9;
  }
  EXPECT_EQ(received, payload.size());
}

}  // namespace
}  // namespace ssh
