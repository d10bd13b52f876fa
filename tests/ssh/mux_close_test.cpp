// EOF and CLOSE semantics, closing a whole connection under load, and hostile input.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "mux_test_util.h"
#include "ssh/mux.h"

namespace ssh {
namespace {

using testing::bytesOf;
using testing::MuxPair;
using testing::RawPeer;

// Collects n bytes across as many reads as it takes, since one read may return fewer. Each read
// asks only for what is still missing, so later bytes stay in the stream for the next call. An
// error or end of stream gives a short string, which the caller's comparison then shows.
std::string readString(Stream& s, size_t n) {
  std::string out;
  Bytes buf(n);
  while (out.size() < n) {
    auto r = s.read(std::span<uint8_t>(buf.data(), n - out.size()));
    if (!r || *r == 0) break;
    out.append(asText(std::span<const uint8_t>(buf.data(), *r)));
  }
  return out;
}

// The client ends its sending side, then the server's data, stderr and the client's requests must
// still get through until the server closes the channel.
TEST(MuxClose, EofIsAHalfClose) {
  MuxPair p({}, {.channelTypes = {"session"}});
  auto [client, server] = p.open();
  ChannelStderr serverErr = server.stderrStream();
  ASSERT_FALSE(client.write(bytesOf("hello")));
  ASSERT_FALSE(client.closeWrite());
  EXPECT_FALSE(client.closeWrite());  // once is enough; a second call is harmless
  EXPECT_EQ(client.write(bytesOf("more")), ErrWriteAfterEof);

  EXPECT_EQ(readString(server, 5), "hello");
  uint8_t b;
  EXPECT_EQ(*server.read({&b, 1}), 0u);  // end of stream after the buffered data
  // One EOF ends both incoming streams, so stderr reports its end although nothing was written to
  // it.
  EXPECT_EQ(*serverErr.read({&b, 1}), 0u);
  // EOF alone must not count as CLOSE.
  EXPECT_FALSE(server.done().isSet());

  // The other direction still flows.
  ASSERT_FALSE(server.write(bytesOf("back")));
  ASSERT_FALSE(serverErr.write(bytesOf("warn")));
  // EOF stops the client's data but not its requests. No reply is wanted, so the call does not
  // depend on the server answering.
  ASSERT_TRUE(client.sendRequest("still-open", false).ok());
  EXPECT_EQ(readString(client, 4), "back");
  ChannelStderr clientErr = client.stderrStream();
  EXPECT_EQ(readString(clientErr, 4), "warn");

  // Waiting for done() first makes the checks below run on a channel that is certainly closed. The
  // read then gives 0 bytes, while acceptRequest gives ErrEOF.
  server.close();
  client.done().wait();
  EXPECT_EQ(*client.read({&b, 1}), 0u);
  auto req = client.acceptRequest();
  EXPECT_EQ(req.error(), ErrEOF);
}

// Runs each blocking call twice, ended once by the peer's close and once by our own. Reads see a
// plain end of stream in both cases; acceptRequest tells them apart, with ErrEOF for the peer's
// close and ErrChannelClosed for ours.
TEST(MuxClose, ChannelCloseWakesBlockedCalls) {
  struct Op {
    const char* name;
    std::function<base::Error(Channel&)> run;  // blocks until the channel closes
    base::Error want;                          // the outcome; none: a read of 0 bytes
    // The outcome when the client closes its own channel while the call is running.
    base::Error wantOwnClose;
  };
  // Turns a read into an Error: 0 bytes becomes the empty error, and an unexpected byte becomes an
  // error that matches neither expected outcome.
  auto readOp = [](Channel& c) -> base::Error {
    uint8_t b;
    auto r = c.read({&b, 1});
    if (!r) return r.error();
    return *r == 0 ? base::Error() : base::Error::New("got data");
  };
  auto stderrReadOp = [](Channel& c) -> base::Error {
    uint8_t b;
    auto r = c.stderrStream().read({&b, 1});
    if (!r) return r.error();
    return *r == 0 ? base::Error() : base::Error::New("got data");
  };
  const std::vector<Op> ops = {
      {"read", readOp, base::Error(), base::Error()},
      {"stderr read", stderrReadOp, base::Error(), base::Error()},
      {"write beyond the window", [](Channel& c) { return c.write(Bytes(5000, 1)); },
       ErrChannelClosed, ErrChannelClosed},
      {"accept request", [](Channel& c) { return c.acceptRequest().error(); }, ErrEOF,
       ErrChannelClosed},
      {"request with reply",
       [](Channel& c) { return c.sendRequest("never-answered", true).error(); }, ErrChannelClosed,
       ErrChannelClosed},
  };
  for (bool peerCloses : {true, false}) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(op.name) + (peerCloses ? ", peer closes" : ", own close"));
      // The server's window of 1000 bytes is never read from, so the 5000-byte write has to stop
      // partway and wait.
      MuxPair p({}, {.windowSize = 1000, .channelTypes = {"session"}});
      auto [client, server] = p.open();
      // A starting value that no case expects, so an operation that never stored its result fails
      // the comparison.
      base::Error got = base::Error::New("did not run");
      // Nothing waits for the thread to block, so the close may come before or after the call
      // starts; the expected result is the same either way.
      std::thread blocked([&] { got = op.run(client); });
      if (peerCloses) {
        server.close();
      } else {
        client.close();
      }
      // The join must come before got is read, because the thread writes it without a lock.
      blocked.join();
      EXPECT_EQ(got, peerCloses ? op.want : op.wantOwnClose) << base::errorText(got);
      client.done().wait();  // the CLOSE exchange completes either way
      server.done().wait();
      // Closing a channel must leave the connection itself running.
      EXPECT_FALSE(p.client->done().isSet());
    }
  }
}

TEST(MuxClose, ClosingTheConnectionWakesEveryWaiter) {
  for (bool localClose : {true, false}) {
    SCOPED_TRACE(localClose ? "own close" : "peer closes");
    // The server lists "never-accepted" but nothing here accepts it, so that open stays pending.
    // Likewise the client waits for an "inbound" channel that the server never opens.
    MuxConfig serverCfg{.windowSize = 1000, .channelTypes = {"session", "never-accepted"}};
    MuxPair p({.channelTypes = {"inbound"}}, serverCfg);
    auto [client, server] = p.open();
    std::vector<std::function<base::Error()>> ops = {
        [&] {
          uint8_t b;
          return client.read({&b, 1}).error();
        },
        [&] { return client.write(Bytes(5000, 1)); },
        [&] { return client.acceptRequest().error(); },
        [&] { return client.sendRequest("never-answered", true).error(); },
        [&] { return p.client->sendRequest("never-answered", true).error(); },
        [&] { return p.client->acceptGlobalRequest().error(); },
        [&] { return p.client->acceptChannel("inbound").error(); },
        [&] { return p.client->openChannel("never-accepted").error(); },
    };
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and the vector never reallocates under them.
    std::vector<base::Error> results(ops.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ops.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] { results[i] = ops[i](); });
    }
    if (localClose) {
      p.client->close();
    } else {
      p.server->close();
    }
    for (auto& t : threads) t.join();
    // Every waiter gets the same error, channel reads included: unlike a channel close, the end of
    // the connection is not reported as 0 bytes.
    const base::Error want = localClose ? ErrConnClosed : ErrEOF;
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i], want) << "op " << i << ": " << base::errorText(results[i]);
    }
    EXPECT_EQ(p.client->wait(), want);
    // Everything after the end fails at once.
    EXPECT_EQ(p.client->openChannel("session").error(), want);
    EXPECT_EQ(client.write(bytesOf("x")), want);
    client.close();
  }
}

TEST(MuxClose, MalformedInputEndsTheConnectionWithAnError) {
  // Spells out a packet byte by byte, for cuts inside a field: {kMsgChannelData, 0, 0} stops after
  // two of the four bytes of the channel id.
  auto raw = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
  struct Case {
    const char* name;
    std::vector<Bytes> packets;  // the open channel is id 0 on the Mux side
  };
  // Each case breaks one rule, for example a data length of 10 followed by only the three bytes
  // "abc". The last case needs two packets: the CLOSE is valid, and the data after it is the
  // error.
  const std::vector<Case> cases = {
      {"empty packet", {Bytes()}},
      {"data length beyond the packet",
       {Writer().byte(kMsgChannelData).u32(0).u32(10).raw("abc").bytes()}},
      {"data header cut", {raw({kMsgChannelData, 0, 0})}},
      {"bytes after the data",
       {Writer().byte(kMsgChannelData).u32(0).string("a").raw("b").bytes()}},
      {"bytes after extended data",
       {Writer().byte(kMsgChannelExtendedData).u32(0).u32(1).string("a").byte(0).bytes()}},
      {"extended data without its type", {raw({kMsgChannelExtendedData, 0, 0, 0, 0})}},
      {"data for an unknown channel", {Writer().byte(kMsgChannelData).u32(7).string("x").bytes()}},
      {"huge channel id", {Writer().byte(kMsgChannelEof).u32(0xffffffff).bytes()}},
      {"window adjust cut", {raw({kMsgChannelWindowAdjust, 0, 0, 0, 0, 1})}},
      {"channel open cut", {Writer().byte(kMsgChannelOpen).string("session").u32(1).bytes()}},
      {"channel request cut", {Writer().byte(kMsgChannelRequest).u32(0).string("exec").bytes()}},
      {"global request cut", {Writer().byte(kMsgGlobalRequest).u32(100).bytes()}},
      {"open confirmation for an open channel",
       {Writer().byte(kMsgChannelOpenConfirmation).u32(0).u32(1).u32(1).u32(1).bytes()}},
      {"message after both closes",
       {Writer().byte(kMsgChannelClose).u32(0).bytes(),
        Writer().byte(kMsgChannelData).u32(0).string("late").bytes()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer({.channelTypes = {"session"}});
    Channel ch = peer.openToMux("session");
    // The packets above have id 0 written in. With another id they would fail as data for an
    // unknown channel, and the cases would no longer test what they name.
    ASSERT_EQ(ch.localId(), 0u);
    base::Result<IncomingChannelRequest> waiting = base::Error();
    // A call left waiting on the channel shows that a protocol error also wakes channel users, not
    // just wait().
    std::thread waiter([&] { waiting = ch.acceptRequest(); });
    for (const Bytes& p : c.packets) peer.send(p);
    base::Error err = peer.mux->wait();
    EXPECT_TRUE(base::is(err, ErrProtocol)) << base::errorText(err);
    waiter.join();
    EXPECT_FALSE(waiting.ok());
  }
}

// (DISCONNECT, IGNORE and DEBUG never reach the Mux: the transport handles them, see
// mux_reader_test.cpp.)
TEST(MuxClose, UnknownMessagesAreAnswered) {
  // Neither message may end the connection: each is answered with UNIMPLEMENTED carrying the
  // number of the packet it refers to, here 0 and then 1.
  RawPeer peer;
  peer.send(Bytes{200, 1, 2, 3});
  peer.send(Bytes{kMsgUserauthRequest});
  // The pipe numbers the packets the Mux read from 0.
  EXPECT_EQ(peer.expect(kMsgUnimplemented), Writer().byte(kMsgUnimplemented).u32(0).bytes());
  EXPECT_EQ(peer.expect(kMsgUnimplemented), Writer().byte(kMsgUnimplemented).u32(1).bytes());
  base::Result<GlobalReply> reply = base::Error::New("none");
  // A normal request after the unknown messages shows that the connection still works. It blocks
  // for its reply, so it runs on its own thread while this one plays the peer.
  std::thread requester([&] { reply = peer.mux->sendRequest("alive?", true); });
  // The request must have arrived before the reply goes out, so that the reply has a request to
  // answer.
  peer.expect(kMsgGlobalRequest);
  peer.send(Bytes{kMsgRequestSuccess, 'y'});
  requester.join();
  ASSERT_TRUE(reply.ok()) << base::errorText(reply.error());
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->payload, Bytes{'y'});
}

}  // namespace
}  // namespace ssh
