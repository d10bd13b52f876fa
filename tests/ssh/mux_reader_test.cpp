// The Mux's reader thread answers the peer itself (refusals, CLOSE, UNIMPLEMENTED, window
// adjustments) and must never wait for output. These tests run it over real transports on a
// socket pair, with a peer the test drives packet by packet, and make the peer ask for those
// answers while our own key exchange is under way or while it never reads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/transport.h"
#include "ssh_test_util.h"

namespace ssh {
namespace {

using namespace std::chrono_literals;

// Bounds every scenario: a hang fails the test instead of stalling the run.
constexpr auto kHangGuard = 60s;

struct Pair {
  std::shared_ptr<Transport> ours;  // client; a Mux runs on it
  std::shared_ptr<Transport> peer;  // server, driven by the test without a reader thread
};

Pair connect(RekeyLimits ourLimits) {
  auto [a, b] = sshtest::streamPair();
  TransportConfig sc;
  sc.isClient = false;
  sc.hostKeys = {generateEd25519()};
  auto server = std::async(std::launch::async, [s = b, sc] { return Transport::handshake(s, sc); });
  TransportConfig cc;
  cc.rekey = ourLimits;
  cc.hostKeyCallback = [](const PublicKey&) { return base::Error(); };
  auto client = Transport::handshake(a, cc);
  auto srv = server.get();
  if (!client || !srv) throw std::runtime_error("handshake failed");
  return {*client, *srv};
}

// Runs `body`; if it has not finished within the guard, fails and closes both ends, which
// unblocks it.
void runGuarded(Pair& p, const std::function<void()>& body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "hung: the reader is stuck";
    p.ours->close();
    p.peer->close();
  }
  done.get();
}

Bytes readFromUs(Transport& peer) {
  auto p = peer.readPacket();
  EXPECT_TRUE(p.ok()) << base::errorText(p.error());
  return p ? std::move(*p) : Bytes{0};
}

TEST(MuxReader, AnswersDuringOurOwnRekeyDoNotWaitForIt) {
  auto globalRequest = [](uint32_t) {
    return Writer().byte(kMsgGlobalRequest).string("x@test").boolean(true).bytes();
  };
  auto channelClose = [](uint32_t id) { return Writer().byte(kMsgChannelClose).u32(id).bytes(); };
  auto openUnknown = [](uint32_t) {
    return Writer().byte(kMsgChannelOpen).string("nope").u32(9).u32(1024).u32(1024).bytes();
  };
  // The peer's transport swallows our UNIMPLEMENTED: a refused request after it shows that
  // the reader went on.
  auto unknown = [](uint32_t) { return Bytes{200, 1}; };
  auto unreadExtended = [](uint32_t id) {
    return Writer().byte(kMsgChannelExtendedData).u32(id).u32(2).string(Bytes(512, 'e')).bytes();
  };
  auto channelRequest = [](uint32_t id) {
    return Writer().byte(kMsgChannelRequest).u32(id).string("x@test").boolean(true).bytes();
  };
  struct Case {
    const char* name;
    MuxConfig cfg;
    bool channel;  // the peer opens a channel first
    std::function<Bytes(uint32_t ourId)> provoke;
    uint8_t answer;  // of the first packet the peer's transport passes on
  };
  const Case cases[] = {
      {"refused global request",
       {.refuseGlobalRequests = true},
       false,
       globalRequest,
       kMsgRequestFailure},
      {"channel close", {.channelTypes = {"session"}}, true, channelClose, kMsgChannelClose},
      {"refused channel open", {}, false, openUnknown, kMsgChannelOpenFailure},
      {"unknown message", {.refuseGlobalRequests = true}, false, unknown, kMsgRequestFailure},
      {"unread extended data",
       {.windowSize = 1024, .channelTypes = {"session"}},
       true,
       unreadExtended,
       kMsgChannelWindowAdjust},
      {"channel request over the queue limit",
       {.channelTypes = {"session"}, .maxQueuedChannelRequests = 0},
       true,
       channelRequest,
       kMsgChannelFailure},
  };
  constexpr uint64_t kLimit = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connect({.packets = kLimit});
    Mux mux(p.ours, c.cfg);
    std::optional<Channel> ch;
    runGuarded(p, [&] {
      uint32_t ourId = 0;
      uint64_t peerRead = 0;
      if (c.channel) {
        ASSERT_FALSE(p.peer->writePacket(Writer()
                                             .byte(kMsgChannelOpen)
                                             .string("session")
                                             .u32(7)
                                             .u32(1 << 20)
                                             .u32(1 << 15)
                                             .bytes()));
        auto in = mux.acceptChannel("session");
        ASSERT_TRUE(in.ok());
        auto accepted = in->accept();
        ASSERT_TRUE(accepted.ok());
        ch = std::move(*accepted);
        Bytes conf = readFromUs(*p.peer);
        ASSERT_EQ(conf[0], kMsgChannelOpenConfirmation);
        ++peerRead;
        ourId = ch->localId();
      }
      // Strict KEX numbers our packets from 0 after each NEWKEYS: the application writes until
      // the packet limit sends our KEXINIT.
      while (p.ours->outgoingSequence() < kLimit) {
        ASSERT_TRUE(mux.sendRequest("trigger@test", false).ok());
      }
      for (; peerRead < kLimit; ++peerRead) {
        ASSERT_EQ(readFromUs(*p.peer)[0], kMsgGlobalRequest);
      }
      // Our KEXINIT is next on the wire, unread. The peer asks for an answer before it has
      // seen it, then reads on: it answers our KEXINIT, and the exchange completes only if
      // our reader goes on reading instead of waiting to send.
      ASSERT_FALSE(p.peer->writePacket(c.provoke(ourId)));
      if (c.provoke(ourId)[0] == 200) {
        ASSERT_FALSE(p.peer->writePacket(globalRequest(0)));
      }
      Bytes answer = readFromUs(*p.peer);
      EXPECT_EQ(answer[0], c.answer);
      EXPECT_EQ(p.peer->keyExchanges(), 2u);
    });
  }
}

TEST(MuxReader, PeerThatNeverReadsEndsTheConnectionInsteadOfStallingTheReader) {
  Pair p = connect({});
  Mux mux(p.ours, {.refuseGlobalRequests = true});
  runGuarded(p, [&] {
    // Each request costs the reader an answer of a few dozen bytes that the peer never
    // reads: far more of them than the reader may hold.
    const Bytes request = Writer().byte(kMsgGlobalRequest).string("x").boolean(true).bytes();
    constexpr int kMax = 2'000'000;
    int sent = 0;
    while (sent < kMax && !p.peer->writePacket(request)) ++sent;
    base::Error err = mux.wait();
    EXPECT_TRUE(base::is(err, ErrProtocol)) << base::errorText(err);
    EXPECT_NE(err.message().find("unread"), std::string::npos) << err.message();
    EXPECT_LT(sent, kMax);
  });
}

// A peer that starts a key exchange and then stops reading holds the exchange up for good. An
// application thread leading the read loop when the KEXINIT arrives must not be caught in it: a
// local close still wakes it at once, and the close itself does not wait for the exchange.
TEST(MuxReader, PeerStallingItsKeyExchangeCannotBlockALocalClose) {
  Pair p = connect({});
  Mux mux(p.ours, {.channelTypes = {"session"}});
  runGuarded(p, [&] {
    ASSERT_FALSE(p.peer->writePacket(
        Writer().byte(kMsgChannelOpen).string("session").u32(7).u32(1 << 20).u32(1 << 15).bytes()));
    auto in = mux.acceptChannel("session");
    ASSERT_TRUE(in.ok());
    auto accepted = in->accept();
    ASSERT_TRUE(accepted.ok());
    Channel ch = std::move(*accepted);
    ASSERT_EQ(readFromUs(*p.peer)[0], kMsgChannelOpenConfirmation);

    // The application thread waits for a request that never comes, leading the loop for
    // everybody meanwhile; data for its channel shows when it has taken the loop over.
    auto waiter = std::async(std::launch::async, [&] { return ch.acceptRequest(); });
    const Bytes data = Writer().byte(kMsgChannelData).u32(ch.localId()).string("d").bytes();
    for (int i = 0; i < 10'000 && mux.readLoopStats().applicationPackets == 0; ++i) {
      ASSERT_FALSE(p.peer->writePacket(data));
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(mux.readLoopStats().applicationPackets, 0u) << "the application never led";

    ASSERT_FALSE(p.peer->requestKeyExchange());  // and the peer reads nothing from now on
    std::this_thread::sleep_for(50ms);           // our side is in the exchange by now
    auto closing = std::async(std::launch::async, [&] { ch.close(); });
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "close() waited for the peer";
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "the waiter was not woken";
    auto r = waiter.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrChannelClosed);
    EXPECT_FALSE(mux.done().isSet());  // the connection lives on, waiting for the peer
  });
}

// DISCONNECT, IGNORE, DEBUG and UNIMPLEMENTED are the transport's: the Mux never sees them.
TEST(MuxReader, TransportMessagesStayInTheTransport) {
  Pair p = connect({});
  Mux mux(p.ours, {.refuseGlobalRequests = true});
  runGuarded(p, [&] {
    ASSERT_FALSE(p.peer->writePacket(Writer().byte(kMsgIgnore).string("pad").bytes()));
    ASSERT_FALSE(
        p.peer->writePacket(Writer().byte(kMsgDebug).boolean(true).string("m").string("").bytes()));
    ASSERT_FALSE(p.peer->writePacket(Writer().byte(kMsgUnimplemented).u32(3).bytes()));
    ASSERT_FALSE(p.peer->writePacket(Bytes{201}));
    ASSERT_FALSE(p.peer->writePacket(
        Writer().byte(kMsgGlobalRequest).string("x@test").boolean(true).bytes()));
    // Only the unknown message and the request got answers (the peer's transport swallows the
    // UNIMPLEMENTED; strict KEX numbered our packets from 0 at NEWKEYS).
    Bytes answer = readFromUs(*p.peer);
    EXPECT_EQ(answer[0], kMsgRequestFailure);
    EXPECT_EQ(p.peer->incomingSequence(), 2u);
    p.peer->disconnect(kDisconnectByApplication, "bye");
    base::Error err = mux.wait();
    EXPECT_TRUE(base::is(err, ErrDisconnected)) << base::errorText(err);
    EXPECT_EQ(err.message(), "ssh: disconnected by peer (reason 11): bye");
  });
}

}  // namespace
}  // namespace ssh
