// Channel requests, the session helpers and direct-tcpip.
#include "ssh/session.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mux_test_util.h"

namespace ssh {
namespace {

using testing::bytesOf;
using testing::MuxPair;
using testing::RawPeer;

// Drives channel requests, the session helpers and direct-tcpip opens end to end over an in-memory
// packet pipe. Where two Muxes face each other, the server side runs on its own thread, because
// the client's calls wait for its answers. The reply-order test instead plays the peer by hand, so
// that it can check the exact packets and their sequence. State that a server thread records is
// read only after that thread has been joined.
TEST(MuxRequest, ChannelRequestsGetTheirAnswers) {
  struct Case {
    std::string type;
    bool wantReply;
    bool serverAnswer;
    bool want;
  };
  const std::vector<Case> cases = {
      {"exec", true, true, true},
      {"env", true, false, false},
      {"window-change", false, false, true},  // no reply: true once sent
      {"custom@example.com", true, true, true},
  };
  MuxPair p({}, {.channelTypes = {"session"}});
  auto [client, server] = p.open();
  // The init-capture gives the thread its own handle to the same channel; the lambda is mutable so
  // that this copy can be used through non-const calls.
  std::thread answerer([&, server = server]() mutable {
    for (const Case& c : cases) {
      auto req = server.acceptRequest();
      ASSERT_TRUE(req.ok());
      EXPECT_EQ(req->type(), c.type);
      EXPECT_EQ(req->wantReply(), c.wantReply);
      EXPECT_EQ(asText(req->payload()), "payload of " + c.type);
      // The "window-change" case answers false although no reply was asked for: the call still
      // succeeds, and the client still sees true.
      EXPECT_FALSE(req->reply(c.serverAnswer));
    }
  });
  for (const Case& c : cases) {
    auto r = client.sendRequest(c.type, c.wantReply, bytesOf("payload of " + c.type));
    ASSERT_TRUE(r.ok()) << base::errorText(r.error());
    EXPECT_EQ(*r, c.want) << c.type;
  }
  answerer.join();
}

TEST(MuxRequest, RepliesFollowArrivalOrder) {
  RawPeer peer({.channelTypes = {"session"}});
  // The ids differ by direction: requests to the Mux carry its own ch.localId(), while its replies
  // carry the peer's id, 40.
  Channel ch = peer.openToMux("session", 40);
  for (const char* t : {"a", "b", "c", "d"}) {
    peer.send(Writer().byte(kMsgChannelRequest).u32(ch.localId()).string(t).boolean(true).bytes());
  }
  std::vector<IncomingChannelRequest> reqs;
  for (int i = 0; i < 4; ++i) {
    auto r = ch.acceptRequest();
    ASSERT_TRUE(r.ok());
    reqs.push_back(std::move(*r));
  }
  // Answers are given as c, a, d, b. Only a's can leave at once; c's and d's have to wait until b
  // is answered.
  EXPECT_FALSE(reqs[2].reply(true));
  EXPECT_FALSE(reqs[0].reply(false));
  reqs.pop_back();  // "d" dropped unanswered: FAILURE
  EXPECT_FALSE(reqs[1].reply(true));
  const Bytes success = Writer().byte(kMsgChannelSuccess).u32(40).bytes();
  const Bytes failure = Writer().byte(kMsgChannelFailure).u32(40).bytes();
  // In arrival order: a was refused, b and c were accepted, and d was dropped.
  EXPECT_EQ(peer.next(), failure);
  EXPECT_EQ(peer.next(), success);
  EXPECT_EQ(peer.next(), success);
  EXPECT_EQ(peer.next(), failure);
}

// A small session server: records the requests, answers them, then writes output around the
// exit report the case asks for.
struct FakeShell {
  // These fields have no lock: the server thread fills them, and the test reads them after the
  // join.
  std::vector<std::string> seen;
  std::string term, command;
  uint32_t cols = 0, rows = 0;

  // Handles requests until "signal", the last one the client sends, then writes the output and
  // closes. If the channel ends earlier, it returns without writing or reporting anything.
  void serve(Channel ch, const std::function<void(Channel&)>& report) {
    for (;;) {
      auto req = ch.acceptRequest();
      if (!req) return;
      seen.push_back(req->type());
      Reader r(req->payload());
      if (req->type() == "pty-req") {
        uint32_t wpx, hpx;
        std::string modes;
        r.string(term);
        r.u32(cols);
        r.u32(rows);
        r.u32(wpx);
        r.u32(hpx);
        r.string(modes);
        // The modes string must be exactly one zero byte, the opcode that ends an SSH terminal
        // mode list. It is built with a count because a plain "\0" literal would convert to an
        // empty string. r.empty() also rejects bytes left over after the last field.
        req->reply(r.ok() && r.empty() && modes == std::string(1, '\0'));
      } else if (req->type() == "env") {
        std::string name;
        r.string(name);
        req->reply(name != "BAD");
      } else if (req->type() == "exec") {
        r.string(command);
        req->reply(r.ok());
      } else if (req->type() == "signal") {
        // Leaves the for loop, not just the if chain. A signal request asks for no reply, so the
        // client isn't kept waiting.
        break;
      } else {
        // "window-change" ends up here; its refusal never reaches the client, which expects no
        // error.
        req->reply(false);
      }
    }
    ch.write(bytesOf("out-1"));
    ch.stderrStream().write(bytesOf("err-1"));
    report(ch);
    ch.write(bytesOf("late"));  // output after the exit report still reaches the client
    ch.closeWrite();
    ch.close();
  }
};

// Reads until end of stream, in pieces of up to 64 bytes. A read error ends it the same way, so
// the caller gets whatever arrived before.
std::string drain(Stream& s) {
  std::string out;
  uint8_t buf[64];
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(MuxSession, CommandRunsAndReportsHowItEnded) {
  struct Case {
    const char* name;
    std::function<void(Channel&)> report;
    // Empty when the command didn't report a status, which keeps a death by signal apart from exit
    // status 0.
    std::optional<uint32_t> status;
    std::string signal;
    bool core;
    std::string message;
    // A default-constructed error means that wait() should succeed.
    base::Error wantErr;
  };
  const std::vector<Case> cases = {
      {"exit 0", [](Channel& c) { sendExitStatus(c, 0); }, 0, "", false, "", {}},
      {"exit 3", [](Channel& c) { sendExitStatus(c, 3); }, 3, "", false, "", {}},
      {"killed",
       [](Channel& c) { sendExitSignal(c, "KILL", true, "killed by operator"); },
       std::nullopt,
       "KILL",
       true,
       "killed by operator",
       {}},
      {"no report", [](Channel&) {}, std::nullopt, "", false, "", ErrExitMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxPair p({}, {.channelTypes = {"session"}});
    FakeShell shell;
    std::thread server([&] {
      auto in = p.server->acceptChannel("session");
      ASSERT_TRUE(in.ok());
      auto ch = in->accept();
      ASSERT_TRUE(ch.ok());
      shell.serve(*ch, c.report);
    });
    auto s = Session::open(*p.client);
    ASSERT_TRUE(s.ok()) << base::errorText(s.error());
    EXPECT_FALSE(s->requestPty("xterm-256color", 120, 40, 960, 640));
    EXPECT_FALSE(s->setEnv("LANG", "C.UTF-8"));
    // A refused variable is an error for this call only; the session goes on to run the command.
    EXPECT_EQ(s->setEnv("BAD", "x").message(), "ssh: env request refused");
    EXPECT_FALSE(s->exec("ls -la"));
    EXPECT_FALSE(s->windowChange(100, 30, 0, 0));
    EXPECT_FALSE(s->signal("INT"));
    std::string out, err;
    // Each stream gets its own thread because drain() returns only at the end of its stream;
    // reading them in turn would leave stderr untouched until stdout had finished.
    std::thread readers[2] = {std::thread([&] { out = drain(s->stdoutStream()); }),
                              std::thread([&] { err = drain(s->stderrStream()); })};
    auto exit = s->wait();
    for (auto& t : readers) t.join();
    server.join();

    EXPECT_EQ(out, "out-1late");
    EXPECT_EQ(err, "err-1");
    // "env" appears twice because the shell records a request before deciding on it, so the
    // refused one counts too.
    EXPECT_EQ(shell.seen, (std::vector<std::string>{"pty-req", "env", "env", "exec",
                                                    "window-change", "signal"}));
    EXPECT_EQ(shell.term, "xterm-256color");
    EXPECT_EQ(shell.cols, 120u);
    EXPECT_EQ(shell.rows, 40u);
    EXPECT_EQ(shell.command, "ls -la");
    if (c.wantErr) {
      EXPECT_EQ(exit.error(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(exit.ok()) << base::errorText(exit.error());
    EXPECT_EQ(exit->status, c.status);
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_EQ(exit->coreDumped, c.core);
    EXPECT_EQ(exit->message, c.message);
  }
}

TEST(MuxSession, WaitReportsALostConnection) {
  MuxPair p({}, {.channelTypes = {"session"}});
  std::thread server([&] {
    auto in = p.server->acceptChannel("session");
    ASSERT_TRUE(in.ok());
    // Keeping the handle in ch holds the channel open until the connection goes. Dropping the last
    // handle would send a channel CLOSE first, and the test is about losing the connection without
    // one.
    auto ch = in->accept();
    p.server->close();
  });
  auto s = Session::open(*p.client);
  ASSERT_TRUE(s.ok());
  base::Error err = s->wait().error();
  EXPECT_EQ(err, ErrEOF) << base::errorText(err);
  server.join();
}

TEST(MuxSession, DirectTcpipExtraData) {
  const DirectTcpip d{"db.internal", 5432, "127.0.0.1", 50022};
  const Bytes enc = encodeDirectTcpip(d);
  EXPECT_EQ(enc, Writer().string("db.internal").u32(5432).string("127.0.0.1").u32(50022).bytes());
  Bytes trailing = enc;
  trailing.push_back(0);
  // The valid encoding is 36 bytes: 4+11 for the host, 4 for the port, 4+9 for the origin host and
  // 4 for its port. One byte more, one byte less and no bytes at all must each fail, so the parser
  // has to consume its input exactly.
  for (const Bytes& bad : {trailing, Bytes(enc.begin(), enc.end() - 1), Bytes()}) {
    EXPECT_FALSE(parseDirectTcpip(bad).has_value());
  }

  MuxPair p({}, {.channelTypes = {"direct-tcpip"}});
  std::optional<DirectTcpip> got;
  std::thread server([&] {
    auto in = p.server->acceptChannel("direct-tcpip");
    ASSERT_TRUE(in.ok());
    got = parseDirectTcpip(in->extraData());
    // Even a refused open delivers its extra data, so one exchange checks both the parsed target
    // and the error the client gets.
    EXPECT_FALSE(in->reject(kOpenConnectFailed, "connection refused"));
  });
  auto ch = openDirectTcpip(*p.client, d);
  server.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->host, d.host);
  EXPECT_EQ(got->port, d.port);
  EXPECT_EQ(got->originHost, d.originHost);
  EXPECT_EQ(got->originPort, d.originPort);
  // Reason and message are recovered from the error as separate values, not by parsing its text.
  auto oce = asOpenChannelError(ch.error());
  ASSERT_TRUE(oce.has_value());
  EXPECT_EQ(oce->reason, kOpenConnectFailed);
  EXPECT_EQ(oce->message, "connection refused");
}

}  // namespace
}  // namespace ssh
