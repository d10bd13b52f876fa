// Transport, authentication and facades: our client against our server over socket pairs,
// plus hand-made peers for the rules a well-behaved peer never breaks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <future>
#include <string>
#include <thread>

#include "ssh/cipher.h"
#include "ssh/kexinit.h"
#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/version.h"
#include "ssh_test_util.h"

namespace ssh {
namespace {

using sshtest::streamPair;

// --- version lines ---

base::Result<std::string> parseVersion(const std::string& input, bool client) {
  // The queue stands in for a socket: the callback below hands out one byte per call, and an empty
  // queue reports ErrEOF where a real stream would block, so truncated input ends the parse at
  // once.
  std::deque<uint8_t> bytes(input.begin(), input.end());
  return readVersionLine(
      [&]() -> base::Result<uint8_t> {
        if (bytes.empty()) return ErrEOF;
        uint8_t b = bytes.front();
        bytes.pop_front();
        return b;
      },
      client);
}

// Drives the parser once per row. An empty `want` doubles as the flag for an expected failure, so
// a row cannot ask for an empty version string as a success.
TEST(VersionLine, Table) {
  struct Case {
    std::string input;
    bool client;
    std::string want;  // empty: an error is expected
  };
  // 8 characters of prefix plus 250 of filler make 258 before the line ending and 260 with it. The
  // line is well formed apart from its length, so length is what gets it refused.
  const std::string longLine = "SSH-2.0-" + std::string(250, 'x') + "\r\n";
  std::string manyLines;
  // The `<=` is deliberate: it yields kMaxPreBannerLines + 1 lines, one more than the limit, so
  // the valid version line appended in the table is never reached.
  for (size_t i = 0; i <= kMaxPreBannerLines; ++i) manyLines += "hello\r\n";
  const Case cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n", true, "SSH-2.0-OpenSSH_9.2"},
      {"SSH-2.0-bare-lf\n", false, "SSH-2.0-bare-lf"},
      {"SSH-1.99-old\r\n", true, "SSH-1.99-old"},
      {"welcome\r\nto the host\r\nSSH-2.0-x y z\r\n", true, "SSH-2.0-x y z"},
      {"welcome\r\nSSH-2.0-x\r\n", false, ""},  // servers get no pre-banner lines
      {"SSH-1.5-ancient\r\n", true, ""},
      {"SSH-2.0-nul\0x\r\n", true, ""},
      {longLine, true, ""},
      {manyLines + "SSH-2.0-late\r\n", true, ""},
      {"SSH-2.0-truncated", true, ""},
  };
  for (const auto& c : cases) {
    auto got = parseVersion(c.input, c.client);
    if (c.want.empty()) {
      // Cutting the input to 40 characters keeps the failure message readable for the rows with
      // very long input.
      EXPECT_FALSE(got.ok()) << c.input.substr(0, 40);
    } else {
      ASSERT_TRUE(got.ok()) << c.input.substr(0, 40) << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The table checks just that parsing failed; these three pin down the kind of error. A bad
  // protocol version and an overlong line share ErrBadVersion, while the callback's own ErrEOF
  // must come through unchanged.
  EXPECT_TRUE(base::is(parseVersion("SSH-1.5-x\r\n", true).error(), ErrBadVersion));
  EXPECT_TRUE(base::is(parseVersion(longLine, true).error(), ErrBadVersion));
  EXPECT_TRUE(base::is(parseVersion("SSH-2.0-x", true).error(), ErrEOF));
}

TEST(VersionLine, ReadsNothingPastTheLine) {
  auto [a, b] = streamPair();
  // All three pieces go out in one write, so they are probably waiting together when the reader
  // starts. A reader that fetched blocks rather than single bytes would swallow NEXT, which in a
  // real connection would be the start of the peer's first packet.
  ASSERT_FALSE(a->write(asBytes("pre\r\nSSH-2.0-peer\r\nNEXT")));
  auto got = readVersionLine(*b, true);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "SSH-2.0-peer");
  uint8_t rest[4];
  // A stream read may return fewer bytes than asked for, so the loop adds up partial reads until
  // all four have arrived.
  size_t have = 0;
  while (have < 4) have += *b->read(std::span<uint8_t>(rest + have, 4 - have));
  EXPECT_EQ(asText(rest), "NEXT");
}

// --- our client against our server ---

AuthMethod passwordMethod(std::string pw) {
  return AuthMethod::password([pw]() -> base::Result<std::string> { return pw; });
}

// Makes matching configurations for both ends from one pair of fresh keys: the server accepts just
// user alice with userKey, and the client accepts just hostKey. Tests take a config by value and
// alter their copy, so a change never reaches the fixture or another case.
struct Fixture {
  Signer hostKey = generateEd25519();
  Signer userKey = generateEd25519();

  ServerConfig serverConfig() const {
    ServerConfig c;
    c.hostKeys = {hostKey};
    c.serverVersion = "SSH-2.0-test-server";
    c.mux.channelTypes = {"session"};
    // The callback captures a copy of the key rather than `this`, so the config does not depend on
    // the fixture's lifetime, and the server thread does not read the fixture through it.
    PublicKey allowed = userKey.publicKey();
    c.auth.publicKey = [allowed](const PublicKeyRequest& r) {
      return r.user == "alice" && r.key == allowed ? AuthDecision::Accept : AuthDecision::Reject;
    };
    return c;
  }

  ClientConfig clientConfig() const {
    ClientConfig c;
    c.user = "alice";
    c.auth = {AuthMethod::publicKeys({userKey})};
    PublicKey expected = hostKey.publicKey();
    c.hostKeyCallback = [expected](const PublicKey& k) {
      return k == expected ? base::Error() : base::Error::New("unexpected host key");
    };
    return c;
  }
};

// Both sides start as errors, so a side that was never filled in fails a test's ok() check and
// shows "not run" as the reason.
struct Connected {
  base::Result<std::shared_ptr<Client>> client = base::Error::New("not run");
  base::Result<std::shared_ptr<ServerConn>> server = base::Error::New("not run");
};

// Runs both handshakes to their end and returns both outcomes, successful or not. The server needs
// its own thread because each side waits for the other's messages. That thread uses the local
// `server` by reference, so fut.get() has to come before the function returns; the connections
// handed back outlive that Server object.
Connected connectPair(const ServerConfig& sc, ClientConfig cc) {
  auto [a, b] = streamPair();
  Server server(sc);
  auto fut = std::async(std::launch::async, [&server, s = b] { return server.accept(s); });
  Connected out;
  out.client = Client::connect(a, std::move(cc));
  if (!out.client) a->close();  // so a server waiting for more gives up
  out.server = fut.get();
  if (!out.server) b->close();
  return out;
}

TEST(ClientServer, PublicKeyExecAndMetadata) {
  Fixture f;
  auto c = connectPair(f.serverConfig(), f.clientConfig());
  ASSERT_TRUE(c.client.ok()) << c.client.error().message();
  ASSERT_TRUE(c.server.ok()) << c.server.error().message();
  auto& client = *c.client;
  auto& server = *c.server;
  EXPECT_EQ(client->sessionId(), server->sessionId());
  // 32 bytes is the length of a SHA-256 hash. The session id is the hash of the first key
  // exchange, so a default key exchange using SHA-512 would give 64 here.
  EXPECT_EQ(client->sessionId().size(), 32u);
  EXPECT_EQ(client->serverVersion(), "SSH-2.0-test-server");
  EXPECT_EQ(server->clientVersion(), "SSH-2.0-master");
  EXPECT_TRUE(client->hostKey() == f.hostKey.publicKey());
  EXPECT_EQ(server->user(), "alice");
  EXPECT_EQ(server->auth().method, "publickey");
  EXPECT_TRUE(server->auth().publicKey == f.userKey.publicKey());
  EXPECT_TRUE(client->transport().strictKex());

  // Has to be running before newSession, as it is what answers the client's channel requests on
  // the server side.
  sshtest::SessionServer serve(*c.server);
  auto s = client->newSession();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->exec("cat"));
  ASSERT_FALSE(s->stdinStream().write(asBytes("hello through ssh")));
  // Ends the command's input while leaving its output open. The echo finishes when its input does,
  // so without this readAll would keep waiting for the end of stdout.
  ASSERT_FALSE(s->stdinStream().closeWrite());
  EXPECT_EQ(sshtest::readAll(s->stdoutStream()), "hello through ssh");
  auto st = s->wait();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->status, 0u);

  auto s2 = client->newSession();
  ASSERT_TRUE(s2.ok());
  ASSERT_FALSE(s2->exec("exit 7"));
  auto st2 = s2->wait();
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(st2->status, 7u);

  client->close();
  // A close from our own side is reported as ErrConnClosed, which lets a caller tell it from a
  // disconnect sent by the peer (ErrDisconnected).
  EXPECT_TRUE(base::is(client->wait(), ErrConnClosed));
  server->wait();  // ends because the client went away
}

// Each case starts from the fixture's working configs and lets `setup` change them, so a row shows
// just what differs. Successful cases are judged by the method the server recorded, failing ones
// by the client's exact message and its error kind.
TEST(ClientServer, AuthenticationOutcomes) {
  Fixture f;
  const base::Error abort = base::Error::New("user gave up");
  struct Case {
    const char* name;
    std::function<void(ServerConfig&, ClientConfig&)> setup;
    bool ok;
    std::string wantError;  // exact text when set
    std::string wantMethod;
  };
  std::vector<Case> cases = {
      {"password accepted",
       [](ServerConfig& s, ClientConfig& c) {
         s.auth.password = [](const std::string& u, const std::string& p, const AuthState&) {
           return u == "alice" && p == "s3cret" ? AuthDecision::Accept : AuthDecision::Reject;
         };
         c.auth = {passwordMethod("s3cret")};
       },
       true, "", "password"},
      {"every method refused",
       [f](ServerConfig& s, ClientConfig& c) {
         s.auth.password = [](const std::string&, const std::string&, const AuthState&) {
           return AuthDecision::Reject;
         };
         // The new key is not the one the server allows, so publickey fails and the client goes on
         // to password. The expected text lists "none" first because the client opens with that
         // request before trying a configured method.
         c.auth = {AuthMethod::publicKeys({generateEd25519()}), passwordMethod("nope")};
       },
       false,
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey "
       "password], no supported methods remain",
       ""},
      {"methods the server does not offer are not attempted",
       [](ServerConfig&, ClientConfig& c) { c.auth = {passwordMethod("x")}; }, false,
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none], no "
       "supported methods remain",
       ""},
      {"keyboard-interactive with two rounds",
       [](ServerConfig& s, ClientConfig& c) {
         s.auth.keyboardInteractive = [](const std::string& user, KeyboardInteractiveChallenge& ch,
                                         const AuthState&) {
           // Sends one round of prompts, each with a flag telling whether the typed answer may be
           // echoed, and waits for the client. Answers come back in prompt order: (*a)[0] is the
           // password and (*a)[1] the name.
           auto a = ch.ask("login", "first", {{"Password: ", false}, {"Name: ", true}});
           if (!a || (*a)[0] != "pw" || (*a)[1] != user) return AuthDecision::Reject;
           auto b = ch.ask("", "second", {{"Code: ", true}});
           return b && (*b)[0] == "123456" ? AuthDecision::Accept : AuthDecision::Reject;
         };
         c.auth = {AuthMethod::keyboardInteractive([](std::string_view, std::string_view,
                                                      std::string_view prompt,
                                                      bool echo) -> base::Result<std::string> {
           // Called once per prompt. Checking the echo flag here tests that it crosses the wire:
           // if it were lost or swapped, the answer would be "?" and the server would reject the
           // round.
           if (prompt == "Password: " && !echo) return std::string("pw");
           if (prompt == "Name: " && echo) return std::string("alice");
           if (prompt == "Code: ") return std::string("123456");
           return std::string("?");
         })};
       },
       true, "", "keyboard-interactive"},
      {"partial success: key then password",
       [f](ServerConfig& s, ClientConfig& c) {
         // Partial means the key was good but is not enough by itself, so the client has to
         // continue with another method.
         s.auth.publicKey = [](const PublicKeyRequest&) { return AuthDecision::Partial; };
         // The second factor counts only after the key was proven.
         PublicKey key = f.userKey.publicKey();
         s.auth.password = [key](const std::string&, const std::string& p, const AuthState& st) {
           // Whole lists are compared, so exactly one proven key and exactly one earlier method
           // are required. A password tried before the key would find both lists empty and be
           // rejected.
           bool keyFirst = st.verifiedKeys == std::vector<PublicKey>{key} &&
                           st.partialMethods == std::vector<std::string>{"publickey"};
           return p == "second" && keyFirst ? AuthDecision::Accept : AuthDecision::Reject;
         };
         c.auth = {AuthMethod::publicKeys({f.userKey}), passwordMethod("second")};
       },
       true, "", "password"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerConfig sc = f.serverConfig();
    ClientConfig cc = f.clientConfig();
    tc.setup(sc, cc);
    auto c = connectPair(sc, cc);
    EXPECT_EQ(c.client.ok(), tc.ok) << c.client.error().message();
    if (tc.ok) {
      ASSERT_TRUE(c.server.ok()) << c.server.error().message();
      // The recorded method is the one that completed the login, which is why the
      // key-then-password case expects "password".
      EXPECT_EQ((*c.server)->auth().method, tc.wantMethod);
    } else {
      EXPECT_EQ(c.client.error().message(), tc.wantError);
      EXPECT_TRUE(base::is(c.client.error(), ErrUnableToAuthenticate));
    }
  }

  // An error from a prompt callback aborts with that error.
  ServerConfig sc = f.serverConfig();
  sc.auth.keyboardInteractive = [](const std::string&, KeyboardInteractiveChallenge& ch,
                                   const AuthState&) {
    return ch.ask("", "", {{"Password: ", false}}) ? AuthDecision::Accept : AuthDecision::Reject;
  };
  ClientConfig cc = f.clientConfig();
  cc.auth = {AuthMethod::keyboardInteractive(
      [abort](std::string_view, std::string_view, std::string_view,
              bool) -> base::Result<std::string> { return abort; })};
  auto c = connectPair(sc, cc);
  ASSERT_FALSE(c.client.ok());
  // The error is wrapped with a handshake prefix on its way out, yet base::is still finds the
  // caller's own error inside it. Callers rely on that to recognise their own abort.
  EXPECT_TRUE(base::is(c.client.error(), abort));
  EXPECT_EQ(c.client.error().message(), "ssh: handshake failed: user gave up");
}

TEST(ClientServer, AttemptLimitAndBanner) {
  Fixture f;
  ServerConfig sc = f.serverConfig();
  // Two tries against three wrong keys: the server reaches its limit before the client has run out
  // of keys, so the failure comes from the limit and not from a lack of methods.
  sc.auth.maxAuthTries = 2;
  sc.auth.banner = "Authorized use only\r\n";
  ClientConfig cc = f.clientConfig();
  std::vector<Signer> wrongKeys = {generateEd25519(), generateEd25519(), generateEd25519()};
  cc.auth = {AuthMethod::publicKeys(wrongKeys)};
  std::string banner;
  // Appends instead of assigning, so a banner delivered twice would show up as doubled text in the
  // comparison below.
  cc.banner = [&banner](std::string_view text) { banner += text; };
  auto c = connectPair(sc, cc);
  ASSERT_FALSE(c.client.ok());
  ASSERT_FALSE(c.server.ok());
  EXPECT_TRUE(base::is(c.server.error(), ErrTooManyAuthFailures));
  EXPECT_EQ(banner, "Authorized use only\r\n");
}

TEST(ClientServer, HostKeyCallbackErrorEndsHandshake) {
  Fixture f;
  const base::Error untrusted = base::Error::New("host key not trusted");
  ClientConfig cc = f.clientConfig();
  PublicKey seen;
  cc.hostKeyCallback = [&](const PublicKey& k) {
    // Records the key before refusing it, so the test can also show that the callback was given
    // the server's real host key.
    seen = k;
    return untrusted;
  };
  auto c = connectPair(f.serverConfig(), cc);
  ASSERT_FALSE(c.client.ok());
  EXPECT_TRUE(base::is(c.client.error(), untrusted));
  EXPECT_EQ(c.client.error().message(), "ssh: handshake failed: host key not trusted");
  EXPECT_TRUE(seen == f.hostKey.publicKey());
  // The server fails too because connectPair closes the client's stream once the client has given
  // up.
  EXPECT_FALSE(c.server.ok());
}

TEST(ClientServer, RekeyUnderLoadKeepsDataIntact) {
  Fixture f;
  ServerConfig sc = f.serverConfig();
  // The two sides use different triggers, bytes here and packets on the client, so either one may
  // start a rekey while data is flowing both ways.
  sc.rekey.bytes = 256 * 1024;
  ClientConfig cc = f.clientConfig();
  cc.rekey.packets = 100;
  auto c = connectPair(sc, cc);
  ASSERT_TRUE(c.client.ok()) << c.client.error().message();
  ASSERT_TRUE(c.server.ok());
  sshtest::SessionServer serve(*c.server);
  auto s = (*c.client)->newSession();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->exec("cat"));
  // 8 MiB is 32 times the server's 256 KiB limit, which leaves plenty of room above the few
  // exchanges the test demands.
  const size_t total = 8 * 1024 * 1024;
  std::string sentHash;
  // Writing needs its own thread because the data is echoed back. If this thread sent all 8 MiB
  // before reading, the flow-control windows would fill and both directions would stall.
  std::thread writer([&] {
    sentHash = sshtest::sendPattern(s->stdinStream(), total);
    s->stdinStream().closeWrite();
  });
  auto [n, gotHash] = sshtest::drain(s->stdoutStream());
  // sentHash is written by the other thread, so it must not be read before this join.
  writer.join();
  EXPECT_EQ(n, total);
  EXPECT_EQ(gotHash, sentHash);
  // The count includes the first key exchange, so more than 3 means at least three rekeys took
  // place.
  EXPECT_GT((*c.client)->transport().keyExchanges(), 3u);
  EXPECT_GT((*c.server)->transport().keyExchanges(), 3u);
  EXPECT_TRUE((*c.client)->transport().hostKey() == f.hostKey.publicKey());
}

TEST(ClientServer, AlgorithmsNegotiatedAsConfigured) {
  Fixture f;
  struct Case {
    std::string kex, cipher, mac;
  };
  const Case cases[] = {
      {"curve25519-sha256@libssh.org", "aes128-ctr", "hmac-sha2-256"},
      {"ecdh-sha2-nistp384", "aes256-gcm@openssh.com", ""},
      {"diffie-hellman-group14-sha256", "chacha20-poly1305@openssh.com", ""},
      {"ecdh-sha2-nistp521", "aes192-ctr", "hmac-sha2-512-etm@openssh.com"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kex + " " + tc.cipher);
    ServerConfig sc = f.serverConfig();
    ClientConfig cc = f.clientConfig();
    // Just the client is narrowed. With a single entry in its list, negotiation must either pick
    // that entry from the server's defaults or fail.
    cc.algorithms.kex = {tc.kex};
    cc.algorithms.ciphers = {tc.cipher};
    // The GCM and ChaCha20-Poly1305 ciphers authenticate packets themselves, so those rows leave
    // the MAC list alone and expect the negotiated MAC name to be empty.
    if (!tc.mac.empty()) cc.algorithms.macs = {tc.mac};
    auto c = connectPair(sc, cc);
    ASSERT_TRUE(c.client.ok()) << c.client.error().message();
    Negotiated n = (*c.client)->transport().negotiated();
    EXPECT_EQ(n.kex, tc.kex);
    EXPECT_EQ(n.cipherC2S, tc.cipher);
    EXPECT_EQ(n.macS2C, tc.mac);
    sshtest::SessionServer serve(*c.server);
    auto s = (*c.client)->newSession();
    ASSERT_TRUE(s.ok());
    // Matching names do not prove matching keys. Running a command sends encrypted packets both
    // ways, so a key derived differently on one side would show up here.
    ASSERT_FALSE(s->exec("exit 4"));
    auto st = s->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->status, 4u);
  }
}

TEST(ClientServer, DisconnectReasonReachesThePeer) {
  Fixture f;
  auto c = connectPair(f.serverConfig(), f.clientConfig());
  ASSERT_TRUE(c.client.ok());
  (*c.server)->transport().disconnect(kDisconnectByApplication, "maintenance: back soon");
  base::Error err = (*c.client)->wait();
  EXPECT_TRUE(base::is(err, ErrDisconnected));
  EXPECT_NE(err.message().find("maintenance: back soon"), std::string::npos) << err.message();
}

// SSH inside SSH: the outer server hands each "direct-tcpip" channel to an inner server, and
// the inner client runs over the Channel itself.
TEST(ClientServer, SshInsideAChannel) {
  Fixture f;
  ServerConfig outerConfig = f.serverConfig();
  outerConfig.mux.channelTypes = {"direct-tcpip"};
  auto outer = connectPair(outerConfig, f.clientConfig());
  ASSERT_TRUE(outer.client.ok());
  Server inner(f.serverConfig());
  std::shared_ptr<ServerConn> innerServer;
  // The relay has to run beside the main thread: it first waits for the dial below, then its inner
  // handshake needs the inner client to answer.
  std::thread relay([&] {
    auto in = (*outer.server)->acceptChannel("direct-tcpip");
    ASSERT_TRUE(in.ok());
    auto target = parseDirectTcpip(in->extraData());
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->host, "inner.example");
    auto ch = in->accept();
    ASSERT_TRUE(ch.ok());
    auto conn = inner.accept(std::make_shared<Channel>(std::move(*ch)));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    innerServer = *conn;
  });
  auto tunnel = (*outer.client)->dialDirectTcpip("inner.example", 22);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();
  auto innerClient =
      Client::connect(std::make_shared<Channel>(std::move(*tunnel)), f.clientConfig());
  relay.join();
  ASSERT_TRUE(innerClient.ok()) << innerClient.error().message();
  // A failed ASSERT inside the relay leaves just its lambda, not the test, so the pointer is
  // checked here before it is used.
  ASSERT_TRUE(innerServer);
  // Both layers share the same host and user keys, but each ran its own key exchange, so their
  // session ids must differ.
  EXPECT_NE((*innerClient)->sessionId(), (*outer.client)->sessionId());
  sshtest::SessionServer serve(innerServer);
  auto s = (*innerClient)->newSession();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->exec("sha256"));
  std::string sent = sshtest::sendPattern(s->stdinStream(), 1 << 20);
  s->stdinStream().closeWrite();
  // The command replies with the byte count, a space and the hash, so 1 << 20 bytes must give
  // "1048576 " followed by the sender's hash.
  EXPECT_EQ(sshtest::readAll(s->stdoutStream()), std::to_string(1 << 20) + " " + sent);
  (*innerClient)->close();
}

// --- sockets ---

TEST(SocketStreams, TcpLoopbackWithNoDelayAndCloseWakesReader) {
  auto listener = LoopbackListener::listen();
  ASSERT_TRUE(listener.ok());
  std::unique_ptr<SocketStream> accepted;
  std::thread acceptor([&] {
    auto s = (*listener)->accept();
    ASSERT_TRUE(s.ok());
    accepted = std::move(*s);
  });
  auto dialed = dialTCP("127.0.0.1", (*listener)->port(), std::chrono::seconds(5));
  acceptor.join();
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  ASSERT_TRUE(accepted);
  // The option is checked on both ends, since the dialed and the accepted socket are set up by
  // different code paths.
  for (SocketStream* s : {dialed->get(), accepted.get()}) {
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
  }
  // Half-close: the peer reads the data, then end of stream, and can still answer.
  ASSERT_FALSE((*dialed)->write(asBytes("ping")));
  ASSERT_FALSE((*dialed)->closeWrite());
  EXPECT_EQ(sshtest::readAll(*accepted), "ping");
  ASSERT_FALSE(accepted->write(asBytes("pong")));
  uint8_t buf[8];
  auto n = (*dialed)->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(asText(std::span<const uint8_t>(buf, *n)), "pong");
  // close() from another thread wakes a blocked read.
  std::thread blocked([&] {
    auto r = (*dialed)->read(buf);
    // Either an error or an end of stream is accepted; what matters is that the read returns at
    // all.
    EXPECT_TRUE(!r.ok() || *r == 0);
  });
  // Gives the thread time to block in read. If it is slower than that, it reads from a stream
  // already closed, and the check in the thread still applies.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*dialed)->close();
  blocked.join();
  // A closed listener wakes its accept.
  std::thread acceptAgain([&] { EXPECT_FALSE((*listener)->accept().ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*listener)->close();
  acceptAgain.join();
  // Nothing listens on a port we just released.
  uint16_t port = (*listener)->port();
  // Destroys the listener itself, not just its socket, which is why the port number was copied out
  // beforehand.
  listener->reset();
  EXPECT_FALSE(dialTCP("127.0.0.1", port, std::chrono::seconds(5)).ok());
}

// tryWrite never waits: on a full socket it takes part of the data or nothing, and the counts
// it reports are exactly the bytes the peer receives, in order.
TEST(SocketStreams, TryWriteTakesWhatFitsAndNeverWaits) {
  auto pair = socketStreamPair();
  ASSERT_TRUE(pair.ok());
  auto& [writer, reader] = *pair;
  Bytes chunk(100'000);
  // i * 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern: byte 0 is 0,
  // while byte 256 is 1792 + 1, which is 1 modulo 256. Lost or reordered blocks therefore show up
  // in the comparison.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7 + i / 251);
  Bytes sent;
  size_t zeros = 0;
  while (zeros < 3) {  // a full socket, three times over
    const size_t n = writer->tryWrite(chunk);
    ASSERT_LE(n, chunk.size());
    // Just the accepted prefix is recorded, and the next call starts again from the beginning of
    // the chunk. `sent` is thus the exact byte stream the reader should see.
    sent.insert(sent.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    zeros += n == 0;
    // Nobody reads during this loop, so the socket has to fill up. The 64 MiB cap turns a tryWrite
    // that never reports a full socket into a failure instead of an endless loop.
    ASSERT_LT(sent.size(), size_t(64) << 20) << "a socket that never fills";
  }
  ASSERT_FALSE(writer->closeWrite());
  EXPECT_EQ(sshtest::readAll(*reader), std::string(sent.begin(), sent.end()));
  // A closed stream takes nothing and reports no error of its own (write does).
  writer->close();
  EXPECT_EQ(writer->tryWrite(chunk), 0u);
}

TEST(ClientServer, OverRealTcp) {
  Fixture f;
  auto listener = LoopbackListener::listen();
  ASSERT_TRUE(listener.ok());
  Server server(f.serverConfig());
  std::shared_ptr<ServerConn> conn;
  std::thread srv([&] {
    auto s = (*listener)->accept();
    ASSERT_TRUE(s.ok());
    auto c = server.accept(std::move(*s));
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn = *c;
  });
  // Dials by name, where the loopback test above uses a numeric address, so name lookup is covered
  // as well.
  auto tcp = dialTCP("localhost", (*listener)->port(), std::chrono::seconds(5));
  ASSERT_TRUE(tcp.ok());
  auto client = Client::connect(std::move(*tcp), f.clientConfig());
  srv.join();
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(conn);
  sshtest::SessionServer serve(conn);
  auto s = (*client)->newSession();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s->exec("say over tcp"));
  EXPECT_EQ(sshtest::readAll(s->stdoutStream()), "over tcp\n");
  // Closing from another thread while a read is blocked ends both.
  auto s2 = (*client)->newSession();
  ASSERT_TRUE(s2.ok());
  ASSERT_FALSE(s2->exec("cat"));
  std::thread reader([&] { sshtest::readAll(s2->stdoutStream()); });
  (*client)->close();
  // The command gets no input and so produces no output; this join returns because closing the
  // client ends the blocked read.
  reader.join();
  EXPECT_TRUE(base::is((*client)->wait(), ErrConnClosed));
  EXPECT_FALSE(conn->wait().ok());
}

// --- hand-made peers ---

// Writes unencrypted packets the way a peer would before the first NEWKEYS.
struct RawPeer {
  std::shared_ptr<Stream> stream;
  std::unique_ptr<PacketSealer> sealer = std::move(*makeSealer("none", "none", {}, {}, {}));
  // Advances with each packet sent, as the sealer takes the sequence number from its caller and
  // keeps no count of its own here.
  uint32_t seq = 0;

  void send(const Bytes& payload) {
    Bytes out;
    ASSERT_FALSE(sealer->seal(seq++, payload, out));
    ASSERT_FALSE(stream->write(out));
  }
};

Bytes clientKexInit(bool strict) {
  KexInit k;
  // "ext-info-c" and the strict marker added below are signals carried in the algorithm list, not
  // key exchange methods. Curve25519 is the one real choice.
  k.kexAlgorithms = {"curve25519-sha256", "ext-info-c"};
  if (strict) k.kexAlgorithms.emplace_back(kStrictKexClient);
  k.hostKeyAlgorithms = {"ssh-ed25519"};
  k.ciphersC2S = k.ciphersS2C = {"aes128-ctr"};
  k.macsC2S = k.macsS2C = {"hmac-sha2-256"};
  k.compressionC2S = k.compressionS2C = {"none"};
  return k.marshal();
}

// Runs a real server against a scripted client and returns the server's error. The script starts
// after the version line, so its first bytes are already packets. Half-closing afterwards gives a
// server that still wants more an ErrEOF instead of an endless wait, so ErrEOF means nothing in
// the script was refused.
base::Error serverHandshakeWith(const std::function<void(RawPeer&)>& script) {
  Fixture f;
  auto [a, b] = streamPair();
  TransportConfig tc;
  tc.isClient = false;
  tc.hostKeys = {f.hostKey};
  auto fut =
      std::async(std::launch::async, [s = b, tc] { return Transport::handshake(s, tc).error(); });
  RawPeer peer{a};
  a->write(asBytes("SSH-2.0-raw\r\n"));
  script(peer);
  a->closeWrite();
  // Keep reading what the server sends so it never blocks on a full socket.
  sshtest::drain(*a);
  return fut.get();
}

TEST(TransportRules, StrictKexRefusesPacketsBeforeKexInit) {
  Bytes ignore = {kMsgIgnore, 0, 0, 0, 0};
  // With strict KEX agreed, anything before the KEXINIT is fatal.
  base::Error strict = serverHandshakeWith([&](RawPeer& p) {
    // At this point the server cannot know that strict mode is wanted, because the marker arrives
    // in the KEXINIT that follows. The refusal must therefore look back at a packet already read.
    p.send(ignore);
    p.send(clientKexInit(true));
  });
  EXPECT_TRUE(base::is(strict, ErrKexProtocol)) << strict.message();
  // Without it, the IGNORE is skipped and the server waits for the key exchange instead.
  base::Error lax = serverHandshakeWith([&](RawPeer& p) {
    p.send(ignore);
    p.send(clientKexInit(false));
  });
  EXPECT_TRUE(base::is(lax, ErrEOF)) << lax.message();
  // A connection message in the middle of the first exchange is fatal either way.
  base::Error midKex = serverHandshakeWith([&](RawPeer& p) {
    p.send(clientKexInit(false));
    p.send(Bytes{kMsgChannelData, 0, 0, 0, 0, 0, 0, 0, 0});
  });
  EXPECT_TRUE(base::is(midKex, ErrKexProtocol)) << midKex.message();
}

TEST(TransportRules, MalformedPacketLengths) {
  struct Case {
    const char* name;
    // Written to the stream as it stands, because the sealer would compute a correct length. The
    // eight bytes are a four-byte length, a padding length of 4 and three filler bytes.
    Bytes raw;
    base::Error want;
  };
  // 0x00040004 is 262148, four bytes above 256 KiB. A length of 9 gives 4 + 9 = 13 bytes in all,
  // which is not a multiple of the 8-byte block; 12 would give 16.
  const Case cases[] = {
      {"huge", {0x7f, 0xff, 0xff, 0xff, 4, 0, 0, 0}, ErrPacketTooLarge},
      {"just over the limit", {0x00, 0x04, 0x00, 0x04, 4, 0, 0, 0}, ErrPacketTooLarge},
      {"shorter than its header", {0, 0, 0, 3, 4, 0, 0, 0}, ErrBadPacketLength},
      {"not block aligned", {0, 0, 0, 9, 4, 0, 0, 0}, ErrBadPacketLength},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error err = serverHandshakeWith([&](RawPeer& p) { p.stream->write(tc.raw); });
    EXPECT_TRUE(base::is(err, tc.want)) << err.message();
  }
  // Padding length larger than the packet.
  base::Error pad = serverHandshakeWith([&](RawPeer& p) {
    // The length is valid this time: 4 + 12 = 16 bytes, all present. The packet passes the length
    // checks and fails on its padding, since 200 cannot fit into 12.
    Bytes raw = {0, 0, 0, 12, 200, kMsgIgnore, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    p.stream->write(raw);
  });
  EXPECT_TRUE(base::is(pad, ErrBadPadding)) << pad.message();
}

TEST(TransportRules, SequenceNumbersResetOnlyUnderStrictKex) {
  Fixture f;
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    auto [a, b] = streamPair();
    TransportConfig sc;
    sc.isClient = false;
    sc.hostKeys = {f.hostKey};
    // Just the server's offer changes while the client keeps its default. Strict mode needs both
    // sides, so one side leaving it out is enough to turn it off.
    sc.offerStrictKex = strict;
    auto fut = std::async(std::launch::async, [s = b, sc] { return Transport::handshake(s, sc); });
    TransportConfig cc;
    cc.hostKeyCallback = [](const PublicKey&) { return base::Error(); };
    auto client = Transport::handshake(a, cc);
    auto server = fut.get();
    ASSERT_TRUE(client.ok()) << client.error().message();
    ASSERT_TRUE(server.ok()) << server.error().message();
    EXPECT_EQ((*client)->strictKex(), strict);
    // Client sent KEXINIT, ECDH_INIT, NEWKEYS; the server KEXINIT, ECDH_REPLY, NEWKEYS and,
    // for ext-info-c, EXT_INFO after its NEWKEYS.
    EXPECT_EQ((*client)->outgoingSequence(), strict ? 0u : 3u);
    EXPECT_EQ((*server)->incomingSequence(), strict ? 0u : 3u);
    // EXT_INFO follows NEWKEYS, so under strict KEX it takes number 0 of the restarted count and
    // leaves 1 as the next. Otherwise it takes number 3 and leaves 4.
    EXPECT_EQ((*server)->outgoingSequence(), strict ? 1u : 4u);

    // Packets keep flowing through a rekey with the counters as each mode demands.
    Bytes ping = {kMsgGlobalRequest, 0, 0, 0, 1, 'x', 0};
    ASSERT_FALSE((*client)->writePacket(ping));
    auto got = (*server)->readPacket();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, ping);
    ASSERT_FALSE((*client)->requestKeyExchange());
    // Each side's part of the rekey runs inside its own readPacket, so both ends need a thread
    // reading. Without the client's reader, the write further down would wait for keys that never
    // come.
    std::thread serverSide([&] {
      auto p = (*server)->readPacket();  // runs the exchange, then returns the second ping
      EXPECT_TRUE(p.ok() && *p == ping);
      EXPECT_FALSE((*server)->writePacket(ping));
    });
    std::thread clientReader([&] {
      auto p = (*client)->readPacket();  // the client's half, then the server's ping
      EXPECT_TRUE(p.ok() && *p == ping);
    });
    ASSERT_FALSE((*client)->writePacket(ping));  // waits for the new keys
    serverSide.join();
    clientReader.join();
    EXPECT_EQ((*client)->keyExchanges(), 2u);
    // ping, KEXINIT, ECDH_INIT, NEWKEYS, ping: strict KEX restarts at NEWKEYS.
    EXPECT_EQ((*client)->outgoingSequence(), strict ? 1u : 8u);
    // Without strict KEX, the 3 packets of the first exchange and the 5 since add up to 8. With
    // it, just the second ping has been counted since the rekey's NEWKEYS, which gives 1.
    EXPECT_EQ((*server)->incomingSequence(), strict ? 1u : 8u);
    (*client)->close();
    (*server)->close();
  }
}

}  // namespace
}  // namespace ssh
