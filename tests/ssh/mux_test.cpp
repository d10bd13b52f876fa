// Global requests, channel opens and channel ids of the connection layer.
#include "ssh/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mux_test_util.h"

namespace ssh {
namespace {

using testing::bytesOf;
using testing::MuxPair;
using testing::RawPeer;

TEST(MuxGlobal, ConcurrentRequestersEachGetTheirOwnReply) {
  MuxPair p;
  // The server answers request "n" with ok for even n, carrying "n" back as payload.
  std::thread answerer([&] {
    for (;;) {
      auto req = p.server->acceptGlobalRequest();
      if (!req) return;
      std::string n(asText(req->payload()));
      bool ok = std::stoi(n) % 2 == 0;
      EXPECT_TRUE(req->wantReply());
      EXPECT_EQ(req->name(), "test@example.com");
      EXPECT_FALSE(req->reply(ok, bytesOf("reply-" + n)));
    }
  });
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string n = std::to_string(t * kEach + i);
        auto r = p.client->sendRequest("test@example.com", true, bytesOf(n));
        if (!r || r->ok != (std::stoi(n) % 2 == 0) ||
            (r->ok && r->payload != bytesOf("reply-" + n))) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(mismatches.load(), 0);
  p.client->close();
  answerer.join();
}

// Replies leave in request order even when the application answers out of order, and the
// reader's own refusals (queue overflow) wait their turn.
TEST(MuxGlobal, RepliesFollowRequestOrder) {
  MuxConfig cfg;
  cfg.maxQueuedGlobalRequests = 2;
  RawPeer peer(cfg);
  for (std::string n : {"0", "1", "2", "3"}) {
    peer.send(Writer().byte(kMsgGlobalRequest).string("q").boolean(true).raw(n).bytes());
  }
  // Once the reader answers this, it has queued or refused all four.
  peer.send(Bytes{200});
  peer.expect(kMsgUnimplemented);
  auto first = peer.mux->acceptGlobalRequest();
  auto second = peer.mux->acceptGlobalRequest();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(asText(first->payload()), "0");
  EXPECT_FALSE(second->reply(true, bytesOf("for-1")));
  EXPECT_FALSE(first->reply(false));
  EXPECT_TRUE(first->reply(true));  // only the first answer counts

  EXPECT_EQ(peer.expect(kMsgRequestFailure), Bytes{kMsgRequestFailure});  // for 0
  Bytes ok1 = peer.expect(kMsgRequestSuccess);
  EXPECT_EQ(asText(std::span<const uint8_t>(ok1).subspan(1)), "for-1");
  peer.expect(kMsgRequestFailure);  // 2: refused by the reader, queue full
  peer.expect(kMsgRequestFailure);  // 3
}

TEST(MuxGlobal, UnconsumedRequestsAreRefused) {
  struct Case {
    const char* name;
    bool refuseFlag;
  };
  for (const Case& c : {Case{"refuse flag", true}, Case{"dropped unanswered", false}}) {
    SCOPED_TRACE(c.name);
    MuxConfig serverCfg;
    serverCfg.refuseGlobalRequests = c.refuseFlag;
    MuxPair p({}, serverCfg);
    std::thread dropper;
    if (c.refuseFlag) {
      EXPECT_TRUE(p.server->acceptGlobalRequest().error());
    } else {
      dropper = std::thread([&] { (void)p.server->acceptGlobalRequest(); });
    }
    auto r = p.client->sendRequest("keepalive@openssh.com", true);
    ASSERT_TRUE(r.ok()) << base::errorText(r.error());
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->payload.empty());
    // Without want-reply nothing comes back and the sender does not wait.
    auto r2 = p.client->sendRequest("no-reply", false);
    ASSERT_TRUE(r2.ok());
    EXPECT_TRUE(r2->ok);
    if (dropper.joinable()) dropper.join();
  }
}

TEST(MuxOpen, AcceptRejectAndUnknownTypes) {
  struct Case {
    const char* name;
    std::vector<std::string> registered;
    std::string type;
    std::function<std::string(const std::string&)> unknownMessage;
    // What the server does with the open (when it gets one).
    std::optional<OpenChannelError> serverRejects;
    std::string wantError;  // empty: the open succeeds
    uint32_t wantReason;
    std::string wantMessage;
  };
  const std::vector<Case> cases = {
      {"accepted", {"session"}, "session", nullptr, std::nullopt, "", 0, ""},
      {"accepted by the catch-all",
       {std::string(kAnyChannelType)},
       "x11",
       nullptr,
       std::nullopt,
       "",
       0,
       ""},
      {"rejected by the application",
       {"direct-tcpip"},
       "direct-tcpip",
       nullptr,
       OpenChannelError{2, "no route to host"},
       "ssh: rejected: connect failed (no route to host)",
       2,
       "no route to host"},
      {"unregistered type",
       {"session"},
       "x",
       nullptr,
       std::nullopt,
       "ssh: rejected: unknown channel type (unknown channel type: x)",
       3,
       "unknown channel type: x"},
      {"unregistered type, own message",
       {},
       "direct-tcpip",
       [](const std::string&) { return std::string("only session channels are supported"); },
       std::nullopt,
       "ssh: rejected: unknown channel type (only session channels are supported)",
       3,
       "only session channels are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxConfig serverCfg;
    serverCfg.channelTypes = c.registered;
    serverCfg.unknownChannelTypeMessage = c.unknownMessage;
    MuxPair p({}, serverCfg);
    std::thread server;
    if (!c.registered.empty() && (c.registered[0] == c.type || c.registered[0].empty())) {
      server = std::thread([&] {
        auto in = p.server->acceptChannel(c.registered[0]);
        ASSERT_TRUE(in.ok());
        EXPECT_EQ(in->type(), c.type);
        EXPECT_EQ(asText(in->extraData()), "open-extra");
        if (c.serverRejects) {
          EXPECT_FALSE(in->reject(c.serverRejects->reason, c.serverRejects->message));
        } else {
          auto ch = in->accept(bytesOf("confirm-extra"));
          ASSERT_TRUE(ch.ok());
          EXPECT_EQ(asText(ch->extraData()), "open-extra");
        }
      });
    }
    auto ch = p.client->openChannel(c.type, bytesOf("open-extra"));
    if (server.joinable()) server.join();
    if (c.wantError.empty()) {
      ASSERT_TRUE(ch.ok()) << base::errorText(ch.error());
      EXPECT_EQ(asText(ch->extraData()), "confirm-extra");
      EXPECT_EQ(ch->type(), c.type);
      EXPECT_EQ(ch->peerMaxPacket(), MuxConfig().maxPacket);
      continue;
    }
    ASSERT_FALSE(ch.ok());
    EXPECT_EQ(ch.error().message(), c.wantError);
    auto oce = asOpenChannelError(base::Error::Wrap("outer: " + ch.error().message(), ch.error()));
    ASSERT_TRUE(oce.has_value());
    EXPECT_EQ(oce->reason, c.wantReason);
    EXPECT_EQ(oce->message, c.wantMessage);
    // The connection stays usable after a refusal.
    EXPECT_TRUE(p.client->sendRequest("ping", false).ok());
  }
}

TEST(MuxOpen, OpenChannelErrorRoundTrip) {
  struct Case {
    uint32_t reason;
    std::string message;
    std::string text;
  };
  for (const Case& c : {
           Case{1, "nope", "ssh: rejected: administratively prohibited (nope)"},
           Case{4, "", "ssh: rejected: resource shortage ()"},
           Case{77, "a (b) c", "ssh: rejected: unknown reason 77 (a (b) c)"},
           Case{4294967295u, "max", "ssh: rejected: unknown reason 4294967295 (max)"},
       }) {
    base::Error e = makeOpenChannelError(c.reason, c.message);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_TRUE(base::is(e, ErrOpenRejected));
    auto back = asOpenChannelError(e);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->reason, c.reason);
    EXPECT_EQ(back->message, c.message);
  }
  // The refusal travels as data, not as text: the same text, even with the same cause, is
  // not a refusal.
  EXPECT_FALSE(asOpenChannelError(base::Error::New("ssh: rejected: connect failed (x)")));
  EXPECT_FALSE(
      asOpenChannelError(base::Error::Wrap("ssh: rejected: connect failed (x)", ErrOpenRejected)));
  EXPECT_FALSE(asOpenChannelError(base::Error()));
}

// Ids come back only after both CLOSEs; a peer CLOSE is answered exactly once.
TEST(MuxOpen, ChannelIdsReusedOnlyAfterBothCloses) {
  RawPeer peer;
  Channel first = peer.openFromMux(1000, 100, 70);
  EXPECT_EQ(first.localId(), 0u);
  first.close();
  Bytes close = peer.expect(kMsgChannelClose);
  EXPECT_EQ(close, Writer().byte(kMsgChannelClose).u32(70).bytes());

  Channel second = peer.openFromMux(1000, 100, 71);
  EXPECT_EQ(second.localId(), 1u);  // 0 still waits for the peer's CLOSE
  peer.send(Writer().byte(kMsgChannelClose).u32(0).bytes());
  first.close();  // already closed: nothing more goes out

  // The peer closes the second channel first; the Mux answers once, and the id is free.
  peer.send(Writer().byte(kMsgChannelClose).u32(1).bytes());
  EXPECT_EQ(peer.expect(kMsgChannelClose), Writer().byte(kMsgChannelClose).u32(71).bytes());
  second.done().wait();
  second.close();
  EXPECT_EQ(second.closeWrite(), ErrChannelClosed);  // no EOF after CLOSE

  Channel third = peer.openFromMux(1000, 100, 72);
  EXPECT_EQ(third.localId(), 0u);
  // Nothing was sent between the answer and this open: a marker request comes next.
  ASSERT_TRUE(peer.mux->sendRequest("marker", false).ok());
  peer.expect(kMsgGlobalRequest);
}

TEST(MuxOpen, DroppedHandlesCloseAndUndecidedOpensAreRejected) {
  RawPeer peer({.channelTypes = {"session"}});
  {
    Channel ch = peer.openFromMux(1000, 100, 9);
    Channel copy = ch;
    ChannelStderr err = ch.stderrStream();
  }  // last handle gone
  EXPECT_EQ(peer.expect(kMsgChannelClose), Writer().byte(kMsgChannelClose).u32(9).bytes());

  peer.send(Writer().byte(kMsgChannelOpen).string("session").u32(5).u32(10).u32(10).bytes());
  { auto in = peer.mux->acceptChannel("session"); }
  Bytes failure = peer.expect(kMsgChannelOpenFailure);
  Reader r(failure);
  uint8_t msg;
  uint32_t recipient = 0, reason = 0;
  r.byte(msg);
  r.u32(recipient);
  r.u32(reason);
  EXPECT_EQ(recipient, 5u);
  EXPECT_EQ(reason, kOpenAdministrativelyProhibited);
}

}  // namespace
}  // namespace ssh
