// The leader/follower read loop: application threads that wait for a channel drive the
// connection's reads themselves when nobody else does. These tests run it over real transports
// on a socket pair (with rekeys under way) and over the in-memory pipe, with and without
// interruptible reads: many readers at once, a reader that dispatches for other channels, and
// closes while threads lead or follow.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "mux_test_util.h"
#include "ssh/packet_pipe.h"
#include "ssh/transport.h"
#include "ssh_test_util.h"

namespace ssh {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;

constexpr auto kHangGuard = 60s;

enum class Mode { kTransport, kPipe, kPipeNoInterrupt };

const char* modeName(Mode m) {
  switch (m) {
    case Mode::kTransport:
      return "transports on a socket pair";
    case Mode::kPipe:
      return "interruptible pipe";
    default:
      return "pipe without interrupts (standing reader only)";
  }
}

// Two Muxes facing each other; over transports, both sides rekey every `rekeyPackets`.
struct Link {
  Link(Mode mode, MuxConfig clientCfg, MuxConfig serverCfg, uint64_t rekeyPackets = 1u << 30) {
    std::shared_ptr<PacketConn> a, b;
    if (mode == Mode::kTransport) {
      auto [sa, sb] = sshtest::streamPair();
      TransportConfig sc;
      sc.isClient = false;
      sc.hostKeys = {generateEd25519()};
      sc.rekey.packets = rekeyPackets;
      auto server =
          std::async(std::launch::async, [s = sb, sc] { return Transport::handshake(s, sc); });
      TransportConfig cc;
      cc.rekey.packets = rekeyPackets;
      cc.hostKeyCallback = [](const PublicKey&) { return base::Error(); };
      auto c = Transport::handshake(sa, cc);
      auto s = server.get();
      if (!c || !s) throw std::runtime_error("handshake failed");
      clientTransport = *c;
      serverTransport = *s;
      a = *c;
      b = *s;
    } else {
      std::tie(a, b) = makePacketPipe(mode == Mode::kPipe);
    }
    client = std::make_unique<Mux>(a, std::move(clientCfg));
    server = std::make_unique<Mux>(b, std::move(serverCfg));
  }

  // `n` channels opened by the client, with the server's ends.
  std::vector<std::pair<Channel, Channel>> open(size_t n) {
    std::vector<std::pair<Channel, Channel>> out;
    for (size_t i = 0; i < n; ++i) {
      auto acceptor = std::async(std::launch::async, [&]() -> base::Result<Channel> {
        auto in = server->acceptChannel("s");
        if (!in) return in.error();
        return in->accept();
      });
      auto c = client->openChannel("s");
      auto s = acceptor.get();
      if (!c || !s) throw std::runtime_error("open failed");
      out.emplace_back(std::move(*c), std::move(*s));
    }
    return out;
  }

  // Waits until `pred()` or the hang guard; false then.
  static bool eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<Transport> clientTransport, serverTransport;
  std::unique_ptr<Mux> client, server;
};

// Waits for `f` within the hang guard; on a hang fails and closes both Muxes, which frees it.
template <class T>
T guarded(Link& l, std::future<T>& f) {
  if (f.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "hung";
    l.client->close();
    l.server->close();
  }
  return f.get();
}

const MuxConfig kServerCfg{.channelTypes = {"s"}};

TEST(MuxLeader, ReaderDispatchesOtherChannelsAndRekeysWhileItLeads) {
  Link l(Mode::kTransport, {}, kServerCfg, /*rekeyPackets=*/16);
  auto chans = l.open(2);
  auto& [a, serverA] = chans[0];
  auto& [b, serverB] = chans[1];
  // B gets less than its window, so it can wait unread while A's reader dispatches it.
  const size_t sizeA = 4 << 20, sizeB = 1 << 20;
  auto sender = std::async(std::launch::async, [&] {
    std::string hb = sshtest::sendPattern(serverB, sizeB);
    serverB.closeWrite();
    std::string ha = sshtest::sendPattern(serverA, sizeA);
    serverA.closeWrite();
    return std::make_pair(ha, hb);
  });
  auto readA = std::async(std::launch::async, [&] { return sshtest::drain(a); });
  auto [gotA, hashA] = guarded(l, readA);
  auto sent = sender.get();
  auto [gotB, hashB] = sshtest::drain(b);  // all of it arrived while A was read
  EXPECT_EQ(gotA, sizeA);
  EXPECT_EQ(hashA, sent.first);
  EXPECT_EQ(gotB, sizeB);
  EXPECT_EQ(hashB, sent.second);
  EXPECT_GT(l.clientTransport->keyExchanges(), 3u);
  const ReadLoopStats st = l.client->readLoopStats();
  EXPECT_GT(st.applicationPackets, 0u) << "standing reader: " << st.standingPackets;
}

// A thread that waits for a request that never comes leads the loop first; the thread that
// reads the channel's data takes the loop over at the first packet for it and reads for itself
// from then on, instead of being woken for every packet.
TEST(MuxLeader, TheLoopGoesToTheThreadThatWantsTheData) {
  Link l(Mode::kTransport, {}, kServerCfg);
  auto chans = l.open(2);
  auto& [a, serverA] = chans[0];
  auto& [quiet, serverQuiet] = chans[1];
  auto requests = std::async(std::launch::async, [&] { return a.acceptRequest(); });
  // Packets for nobody: the standing reader, which held the quiet loop, passes it to the
  // waiting thread, which then leads.
  ASSERT_TRUE(Link::eventually([&] {
    EXPECT_FALSE(serverQuiet.write(bytesOf("x")));
    return l.client->readLoopStats().applicationPackets > 0;
  }));
  const size_t size = 8 << 20;  // 256 packets of 32 KiB at least
  auto sender = std::async(std::launch::async, [&] {
    std::string h = sshtest::sendPattern(serverA, size);
    serverA.closeWrite();
    return h;
  });
  auto reader = std::async(std::launch::async, [&] { return sshtest::drain(a); });
  auto [got, hash] = guarded(l, reader);
  EXPECT_EQ(got, size);
  EXPECT_EQ(hash, sender.get());
  const ReadLoopStats st = l.client->readLoopStats();
  // Before, every data packet woke the reader; now only the rare take-over does.
  EXPECT_LT(st.wakingPackets, 32u)
      << "application packets: " << st.applicationPackets << ", standing: " << st.standingPackets;
  a.close();
  EXPECT_FALSE(guarded(l, requests).ok());
}

TEST(MuxLeader, ManyChannelsEchoConcurrently) {
  constexpr size_t kChannels = 16;
  constexpr size_t kBytes = 256 * 1024;
  for (Mode mode : {Mode::kTransport, Mode::kPipe, Mode::kPipeNoInterrupt}) {
    SCOPED_TRACE(modeName(mode));
    // Small windows: writers on both sides keep waiting for window space, which arrives
    // through whichever thread leads.
    Link l(mode, {.windowSize = 64 * 1024}, {.windowSize = 64 * 1024, .channelTypes = {"s"}},
           /*rekeyPackets=*/500);
    auto chans = l.open(kChannels);
    std::vector<std::thread> echoes;
    for (auto& [c, s] : chans) {
      echoes.emplace_back([&s] {
        std::vector<uint8_t> buf(7000);
        for (;;) {
          auto n = s.read(buf);
          if (!n || *n == 0) break;
          if (s.write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        s.closeWrite();
      });
    }
    std::vector<std::future<bool>> results;
    for (auto& [c, s] : chans) {
      results.push_back(std::async(std::launch::async, [&c] {
        auto writer = std::async(std::launch::async, [&c] {
          std::string h = sshtest::sendPattern(c, kBytes);
          c.closeWrite();
          return h;
        });
        auto [n, got] = sshtest::drain(c);
        return n == kBytes && got == writer.get();
      }));
    }
    for (auto& r : results) EXPECT_TRUE(guarded(l, r));
    for (auto& t : echoes) t.join();
    const ReadLoopStats st = l.client->readLoopStats();
    if (mode == Mode::kPipeNoInterrupt) {
      EXPECT_EQ(st.applicationPackets, 0u);
    } else {
      EXPECT_GT(st.applicationPackets, 0u);
    }
    if (mode == Mode::kTransport) {
      EXPECT_GT(l.clientTransport->keyExchanges(), 1u);
    }
  }
}

// A thread that leads the loop while its own channel stays quiet, and a follower: closing
// either channel, or the connection, wakes the one that waits on it at once.
TEST(MuxLeader, ClosingWakesTheLeaderAndTheFollowers) {
  enum class Close { kFollowerChannel, kLeaderChannel, kConnection, kPeerConnection };
  for (Mode mode : {Mode::kTransport, Mode::kPipe, Mode::kPipeNoInterrupt}) {
    for (Close what : {Close::kFollowerChannel, Close::kLeaderChannel, Close::kConnection,
                       Close::kPeerConnection}) {
      SCOPED_TRACE(std::string(modeName(mode)) + ", case " + std::to_string(int(what)));
      Link l(mode, {}, kServerCfg);
      auto chans = l.open(3);
      auto& [a, serverA] = chans[0];
      auto& [b, serverB] = chans[1];
      auto& [c, serverC] = chans[2];
      auto readOne = [](Channel& ch) -> base::Result<size_t> {
        uint8_t buf[16];
        return ch.read(buf);
      };
      auto leader = std::async(std::launch::async, [&] { return readOne(a); });
      // A packet for nobody: the standing reader, which held the quiet loop, passes it to the
      // waiting thread, which then dispatches the next one itself.
      ASSERT_FALSE(serverC.write(bytesOf("1")));
      if (mode != Mode::kPipeNoInterrupt) {
        ASSERT_TRUE(Link::eventually([&] {
          EXPECT_FALSE(serverC.write(bytesOf("2")));
          return l.client->readLoopStats().applicationPackets > 0;
        }));
      }
      auto follower = std::async(std::launch::async, [&] { return readOne(b); });
      std::this_thread::sleep_for(20ms);  // let it register as a follower
      switch (what) {
        case Close::kFollowerChannel: {
          b.close();
          auto r = guarded(l, follower);
          ASSERT_TRUE(r.ok());
          EXPECT_EQ(*r, 0u);
          // The leader still reads for everyone: its own data arrives.
          ASSERT_FALSE(serverA.write(bytesOf("hello")));
          auto ra = guarded(l, leader);
          ASSERT_TRUE(ra.ok());
          EXPECT_EQ(*ra, 5u);
          break;
        }
        case Close::kLeaderChannel: {
          a.close();
          auto r = guarded(l, leader);
          ASSERT_TRUE(r.ok());
          EXPECT_EQ(*r, 0u);
          // The follower takes over (or the standing reader does) and gets its data.
          ASSERT_FALSE(serverB.write(bytesOf("abc")));
          auto rb = guarded(l, follower);
          ASSERT_TRUE(rb.ok());
          EXPECT_EQ(*rb, 3u);
          break;
        }
        case Close::kConnection:
        case Close::kPeerConnection: {
          (what == Close::kConnection ? l.client : l.server)->close();
          const base::Error want = what == Close::kConnection ? ErrConnClosed : ErrEOF;
          auto ra = guarded(l, leader);
          auto rb = guarded(l, follower);
          EXPECT_EQ(ra.error(), want) << base::errorText(ra.error());
          EXPECT_EQ(rb.error(), want) << base::errorText(rb.error());
          break;
        }
      }
    }
  }
}

// Global requests and channel opens are answered while every application thread is busy
// elsewhere and nobody reads a channel: the standing reader takes the loop back.
TEST(MuxLeader, AnswersFlowWhenNobodyReads) {
  for (Mode mode : {Mode::kTransport, Mode::kPipe}) {
    SCOPED_TRACE(modeName(mode));
    Link l(mode, {.refuseGlobalRequests = true}, kServerCfg);
    auto chans = l.open(1);
    auto& [a, serverA] = chans[0];
    // One read makes an application thread the leader; then it stops reading.
    ASSERT_FALSE(serverA.write(bytesOf("x")));
    uint8_t buf[4];
    auto n = a.read(buf);
    ASSERT_TRUE(n.ok());
    for (int i = 0; i < 3; ++i) {
      auto reply =
          std::async(std::launch::async, [&] { return l.server->sendRequest("ping@test", true); });
      auto r = guarded(l, reply);
      ASSERT_TRUE(r.ok()) << base::errorText(r.error());
      EXPECT_FALSE(r->ok);
      auto open = std::async(std::launch::async, [&] { return l.server->openChannel("nope"); });
      auto o = guarded(l, open);
      ASSERT_FALSE(o.ok());
      ASSERT_TRUE(asOpenChannelError(o.error()).has_value());
    }
  }
}

}  // namespace
}  // namespace ssh
