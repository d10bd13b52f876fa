// Shared fixtures of the Mux tests: two Muxes over an in-memory packet pipe, and a Mux facing
// a raw PacketConn that a test drives message by message.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/packet_pipe.h"
#include "ssh/wire.h"

namespace ssh::testing {

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct MuxPair {
  explicit MuxPair(MuxConfig clientCfg = {}, MuxConfig serverCfg = {}) {
    auto [a, b] = makePacketPipe();
    client = std::make_unique<Mux>(a, std::move(clientCfg));
    server = std::make_unique<Mux>(b, std::move(serverCfg));
  }
  // Opens a channel of `type` from the client and accepts it on the server (the server must
  // have registered `type`).
  std::pair<Channel, Channel> open(std::string_view type = "session") {
    base::Result<Channel> acc = base::Error::New("not accepted");
    std::thread acceptor([&] {
      auto in = server->acceptChannel(type);
      EXPECT_TRUE(in.ok()) << base::errorText(in.error());
      if (in) acc = in->accept();
    });
    auto out = client->openChannel(type);
    acceptor.join();
    EXPECT_TRUE(acc.ok()) << base::errorText(acc.error());
    EXPECT_TRUE(out.ok()) << base::errorText(out.error());
    return {std::move(*out), std::move(*acc)};
  }
  std::unique_ptr<Mux> client;
  std::unique_ptr<Mux> server;
};

// A Mux whose peer is the test itself.
struct RawPeer {
  explicit RawPeer(MuxConfig cfg = {}) {
    auto [a, b] = makePacketPipe();
    raw = b;
    mux = std::make_unique<Mux>(a, std::move(cfg));
  }
  ~RawPeer() {
    mux.reset();
    raw->close();
  }

  void send(const Bytes& packet) { ASSERT_FALSE(raw->writePacket(packet)); }
  // The next packet the Mux sent; empty once the connection is gone.
  Bytes next() {
    auto p = raw->readPacket();
    return p ? std::move(*p) : Bytes();
  }
  // The next packet, which must have message number `msg`; returns a reader after it.
  Bytes expect(uint8_t msg) {
    Bytes p = next();
    EXPECT_FALSE(p.empty());
    if (!p.empty()) {
      EXPECT_EQ(p[0], msg);
    }
    return p;
  }

  // The Mux opens a channel; the peer confirms it with `window` and `maxPacket`, as peer
  // channel id `peerId`. Returns the Mux's channel.
  Channel openFromMux(uint32_t window, uint32_t maxPacket, uint32_t peerId = 50) {
    base::Result<Channel> ch = base::Error::New("not opened");
    std::thread opener([&] { ch = mux->openChannel("session"); });
    Bytes open = expect(kMsgChannelOpen);
    Reader r(open);
    uint8_t msg;
    std::string type;
    uint32_t sender = 0;
    r.byte(msg);
    r.string(type);
    r.u32(sender);
    send(Writer()
             .byte(kMsgChannelOpenConfirmation)
             .u32(sender)
             .u32(peerId)
             .u32(window)
             .u32(maxPacket)
             .bytes());
    opener.join();
    EXPECT_TRUE(ch.ok()) << base::errorText(ch.error());
    return std::move(*ch);
  }

  // The peer opens a channel of a type the Mux registered; returns the Mux's accepted channel.
  // Its id, as the Mux's side calls it, is ch.localId().
  Channel openToMux(std::string_view type, uint32_t peerId = 50, uint32_t window = 1 << 20,
                    uint32_t maxPacket = 1 << 15) {
    send(
        Writer().byte(kMsgChannelOpen).string(type).u32(peerId).u32(window).u32(maxPacket).bytes());
    auto in = mux->acceptChannel(type);
    EXPECT_TRUE(in.ok()) << base::errorText(in.error());
    auto ch = in->accept();
    EXPECT_TRUE(ch.ok()) << base::errorText(ch.error());
    expect(kMsgChannelOpenConfirmation);
    return std::move(*ch);
  }

  std::shared_ptr<PacketConn> raw;
  std::unique_ptr<Mux> mux;
};

}  // namespace ssh::testing
