// chanConn over a real channel of two Muxes joined in memory.
#include <gtest/gtest.h>

#include <thread>

#include "ssh/mux_test_util.h"
#include "transport/addrconn.h"
#include "transport/chanconn.h"
#include "transport/transport_test_util.h"

namespace transport {
namespace {

using testing::readExactly;
using testing::writeText;

// Given to the second side of each MuxPair here, while the first side keeps the default
// configuration.
ssh::MuxConfig serverConfig() {
  ssh::MuxConfig cfg;
  cfg.channelTypes = {"session"};
  return cfg;
}

TEST(ChanConn, StreamOverTheChannel) {
  ssh::testing::MuxPair pair({}, serverConfig());
  auto channels = pair.open();
  // Both names refer into `channels`, so that pair has to stay in scope as long as the connection
  // built on `mine` is used.
  ssh::Channel& mine = channels.first;
  ssh::Channel& theirs = channels.second;
  auto conn = ChannelConn(mine, Addr("master"), Addr("agent:K7QM-42XP"));
  // The names given are plain labels, reported back as they are under the network "ssh-channel";
  // nothing is resolved.
  EXPECT_EQ(conn->localAddr(), (NetAddr{"ssh-channel", "master"}));
  EXPECT_EQ(conn->remoteAddr(), (NetAddr{"ssh-channel", "agent:K7QM-42XP"}));

  // Deadlines are accepted and change nothing: a read still waits for data.
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // A base::Error is true when it holds an error, so EXPECT_FALSE means the call succeeded. The
  // deadline is already a second old: if it were enforced, the read below would fail at once.
  EXPECT_FALSE(conn->setDeadline(past));
  EXPECT_FALSE(conn->setReadDeadline(past));
  EXPECT_FALSE(conn->setWriteDeadline(past));
  // The delay gives the read below time to block before the data is sent.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writeText(theirs, "from agent"));
  });
  EXPECT_EQ(readExactly(*conn, 10), "from agent");
  later.join();

  std::string big = testing::pattern(300000);
  // SSH flow control lets a sender go on only while the receiver makes room, so writing 300000
  // bytes and reading them on one thread could block forever.
  std::thread writer([&] { EXPECT_FALSE(writeText(*conn, big)); });
  EXPECT_EQ(readExactly(theirs, big.size()), big);
  writer.join();

  // Half close: the peer sees end of file, and data still flows the other way.
  ASSERT_FALSE(conn->closeWrite());
  uint8_t b[8];
  auto eof = theirs.read(b);
  // End of file is a successful read of zero bytes, not an error.
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ(*eof, 0u);
  EXPECT_FALSE(writeText(theirs, "after"));
  EXPECT_EQ(readExactly(*conn, 5), "after");

  // Standard error of the channel.
  ssh::ChannelStderr err = theirs.stderrStream();
  // Standard error travels beside the main data and is read through its own stream, in the
  // direction that was not half closed.
  EXPECT_FALSE(writeText(err, "oops"));
  ssh::ChannelStderr mineErr = conn->stderrStream();
  EXPECT_EQ(readExactly(mineErr, 4), "oops");

  conn->close();
  // This side had already seen end of file from the half close; after the full close a read must
  // still give zero bytes and no error.
  auto closed = theirs.read(b);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, 0u);
}

TEST(ChanConn, ChannelRequestsPassThrough) {
  ssh::testing::MuxPair pair({}, serverConfig());
  auto channels = pair.open();
  ssh::Channel& mine = channels.first;
  ssh::Channel& theirs = channels.second;
  auto conn = ChannelConn(mine, Addr("master"), Addr("agent:X"));
  // sendRequest waits for the reply, so the peer has to answer from another thread. Its answers,
  // true then false, must keep the same order as the expectations in the loop below.
  std::thread peer([&] {
    for (bool answer : {true, false}) {
      auto req = theirs.acceptRequest();
      ASSERT_TRUE(req.ok());
      EXPECT_EQ(req->type(), "probe@test");
      EXPECT_EQ(std::string(req->payload().begin(), req->payload().end()), "p");
      req->reply(answer);
    }
  });
  const uint8_t payload[] = {'p'};
  for (bool want : {true, false}) {
    auto r = conn->sendRequest("probe@test", true, payload);
    // A refusal is still a completed request: the result is ok and its value is false. An error
    // would mean that no answer came.
    ASSERT_TRUE(r.ok()) << base::errorText(r.error());
    EXPECT_EQ(*r, want);
  }
  peer.join();
}

TEST(AddrConn, ReplacesOnlyTheAddresses) {
  ssh::testing::MuxPair pair({}, serverConfig());
  auto channels = pair.open();
  ssh::Channel& mine = channels.first;
  ssh::Channel& theirs = channels.second;
  // The inner connection is labelled "a" and "b", the wrapper "local" and "relay:443", so the
  // checks show which layer an address comes from.
  addrConn conn(ChannelConn(mine, Addr("a"), Addr("b")), Addr("local"), Addr("relay:443"));
  EXPECT_EQ(conn.localAddr(), Addr("local"));
  EXPECT_EQ(conn.remoteAddr(), Addr("relay:443"));
  EXPECT_EQ(conn.wrapped().remoteAddr(), Addr("b"));
  EXPECT_FALSE(writeText(conn, "xyz"));
  EXPECT_EQ(readExactly(theirs, 3), "xyz");
  EXPECT_FALSE(writeText(theirs, "abc"));
  EXPECT_EQ(readExactly(conn, 3), "abc");
  EXPECT_FALSE(conn.setDeadline(std::nullopt));
  conn.close();
  uint8_t b[4];
  // Closing the wrapper must close the channel beneath it, which the peer sees as end of file.
  auto r = theirs.read(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

}  // namespace
}  // namespace transport
