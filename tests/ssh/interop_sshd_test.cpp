// Our client against OpenSSH's sshd (inetd mode over a socket pair).
#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <thread>

#include "ssh/cipher.h"
#include "ssh/client.h"
#include "ssh/kex_methods.h"
#include "ssh/server.h"
#include "ssh/session.h"
#include "ssh/socket_stream.h"
#include "ssh_test_util.h"
#include "sshd_util.h"

namespace ssh {
namespace {

using sshtest::SshdSetup;

// Each test gets its own SshdSetup with a new ed25519 user key already authorized. A test normally
// takes config(), changes what it is about, opens a connection with connect(), and then proves the
// link works with run() or sftpHandshake(). The fixture holds one sshd handle at a time, so each
// new start replaces the previous one.
class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps gtest from running the test body, so the tests can
    // rely on userKey_ being set.
    if (!sshtest::haveOpenSsh()) GTEST_SKIP() << "OpenSSH not installed (scripts/setup-deps)";
    userKeyPath_ = sshtest::keygen(setup_.dir(), "id_ed25519", {"-t", "ed25519"});
    ASSERT_FALSE(userKeyPath_.empty());
    setup_.authorize(userKeyPath_);
    auto k = parsePrivateKey(testsupport::readFileText(userKeyPath_));
    ASSERT_TRUE(k.ok()) << k.error().message();
    userKey_ = *k;
  }

  // The defaults log in as the current user with the fixture's key and accept nothing but the host
  // key that setup_ reports. Tests override single fields of the returned copy.
  ClientConfig config() {
    ClientConfig c;
    c.user = sshtest::currentUser();
    c.auth = {AuthMethod::publicKeys({userKey_})};
    PublicKey expected = setup_.hostKey();
    // The key is captured by value because the callback runs after this function has returned. An
    // empty Error means the key is accepted.
    c.hostKeyCallback = [expected](const PublicKey& k) {
      return k == expected ? base::Error() : base::Error::New("host key mismatch");
    };
    return c;
  }

  // Connects to a fresh sshd; the process handle stays in `sshd_`.
  base::Result<std::shared_ptr<Client>> connect(ClientConfig c, const std::string& extra = "") {
    // The assignment drops the handle of the previous sshd, so a loop over cases should be
    // finished with one connection before it asks for the next.
    sshd_ = setup_.start(extra);
    if (!sshd_) return base::Error::New("cannot start sshd");
    auto r = Client::connect(sshd_->takeStream(), std::move(c));
    // A failed connect is recorded as a test failure here, together with the server's log. Tests
    // that expect the handshake to fail therefore call Client::connect themselves instead of using
    // this helper.
    if (!r) ADD_FAILURE() << "sshd log: " << setup_.log();
    return r;
  }

  // Runs `command` and returns its standard output and exit status.
  std::pair<std::string, int> run(Client& client, const std::string& command) {
    // A status of -1 stands for any step that failed, which keeps it apart from real exit codes
    // such as 0 or 3. The calls that return an error object read as true when they failed.
    auto s = client.newSession();
    if (!s) return {"", -1};
    if (s->exec(command)) return {"", -1};
    // Ending stdin first lets a command that reads it come to an end; otherwise reading its output
    // to the end could wait forever.
    s->stdinStream().closeWrite();
    std::string out = sshtest::readAll(s->stdoutStream());
    auto st = s->wait();
    // The status is optional, so a command that ended without reporting one also gives -1.
    return {out, st && st->status ? static_cast<int>(*st->status) : -1};
  }

  // An SFTP INIT / VERSION round trip with sshd's in-process SFTP server: data both ways
  // through a channel without starting a login shell.
  static void sftpHandshake(Client& client, const std::string& subsystem = "isftp") {
    // The ASSERT macros need a void function, and a failure in one leaves only this helper, not
    // the test that called it.
    auto s = client.newSession();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(s->subsystem(subsystem));
    // The first four bytes are a big-endian length of 5, covering the type byte and the four-byte
    // version.
    const uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};  // SSH_FXP_INIT, version 3
    ASSERT_FALSE(s->stdinStream().write(init));
    uint8_t reply[9];
    size_t have = 0;
    // A read may return only part of the reply, so the loop collects until nine bytes are in: four
    // of length, one of type, four of version. Requiring *n > 0 turns an early end of stream into
    // a failure instead of an endless loop.
    while (have < sizeof reply) {
      auto n = s->stdoutStream().read(std::span<uint8_t>(reply + have, sizeof reply - have));
      ASSERT_TRUE(n.ok() && *n > 0);
      have += *n;
    }
    // Index 4 is the type byte right after the length, and index 8 is the lowest byte of the
    // big-endian version.
    EXPECT_EQ(reply[4], 2);  // SSH_FXP_VERSION
    EXPECT_EQ(reply[8], 3);
  }

  SshdSetup setup_;
  std::string userKeyPath_;
  Signer userKey_;
  std::unique_ptr<sshtest::SshdProcess> sshd_;
};

// Each case narrows sshd to one algorithm through its configuration and leaves the client at its
// defaults, so the negotiated result shows that the client offers that algorithm and can work with
// it.
TEST_F(SshdTest, EveryAlgorithmWeShare) {
  struct Case {
    std::string what, configLine;
    // An empty string means that this part of the negotiation is not checked for the case.
    std::string kex, cipher, mac;
  };
  std::vector<Case> cases;
  const auto theirs = sshtest::openSshKexMethods();
  for (const auto& k : supportedKexAlgorithms()) {
    // OpenSSH 9.2 lacks mlkem768x25519-sha256 and the unsuffixed sntrup761 name.
    if (std::find(theirs.begin(), theirs.end(), k) == theirs.end()) continue;
    cases.push_back({"kex " + k, "KexAlgorithms " + k + "\n", k, "", ""});
  }
  // Unlike the key exchange methods, ciphers and MACs are not filtered against what sshd has, so a
  // name that sshd does not know makes its case fail.
  for (auto c : cipherNames()) {
    std::string name(c);
    cases.push_back({"cipher " + name, "Ciphers " + name + "\n", "", name, ""});
  }
  for (auto m : macNames()) {
    std::string name(m);
    // A non-AEAD cipher, so the MAC is really used.
    cases.push_back({"mac " + name, "Ciphers aes128-ctr\nMACs " + name + "\n", "", "", name});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = connect(config(), tc.configLine);
    ASSERT_TRUE(c.ok()) << c.error().message();
    Negotiated n = (*c)->transport().negotiated();
    if (!tc.kex.empty()) {
      EXPECT_EQ(n.kex, tc.kex);
    }
    if (!tc.cipher.empty()) {
      EXPECT_EQ(n.cipherC2S, tc.cipher);
    }
    if (!tc.mac.empty()) {
      EXPECT_EQ(n.macS2C, tc.mac);
    }
    // Strict key exchange needs both sides to announce it, so this also checks that sshd's marker
    // was recognised for each algorithm.
    EXPECT_TRUE((*c)->transport().strictKex());
    // The negotiated names alone would not show that the keys and the cipher work; this sends data
    // both ways under them.
    sftpHandshake(**c);
    (*c)->close();
  }
}

TEST_F(SshdTest, HostKeyAlgorithms) {
  // Both extra keys are added before the first connect, so each sshd started in the loop can offer
  // all three key types and the client's list decides which is used.
  PublicKey ecdsa = setup_.addHostKey("host_ecdsa", {"-t", "ecdsa", "-b", "384"});
  PublicKey rsa = setup_.addHostKey("host_rsa", {"-t", "rsa", "-b", "2048"});
  struct Case {
    std::string alg;
    PublicKey key;
  };
  // The RSA key appears twice because one key can sign with SHA-512 or SHA-256; only the algorithm
  // name differs, while the key the callback sees is the same.
  const Case cases[] = {
      {"ssh-ed25519", setup_.hostKey()},
      {"ecdsa-sha2-nistp384", ecdsa},
      {"rsa-sha2-512", rsa},
      {"rsa-sha2-256", rsa},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.alg);
    ClientConfig cc = config();
    cc.algorithms.hostKeys = {tc.alg};
    // The callback writes through a reference, so this variable is declared before the client and
    // outlives it. The callback accepts any key, and the comparison follows after the connect.
    PublicKey seen;
    cc.hostKeyCallback = [&seen](const PublicKey& k) {
      seen = k;
      return base::Error();
    };
    auto c = connect(std::move(cc));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c)->transport().negotiated().hostKey, tc.alg);
    EXPECT_TRUE(seen == tc.key);
    (*c)->close();
  }
}

TEST_F(SshdTest, PublicKeyTypesAndFormats) {
  struct Case {
    std::string name;
    std::vector<std::string> type;
    std::string format;
    std::string passphrase;
  };
  // The rows combine key type, file format and encryption. An empty format leaves the choice to
  // ssh-keygen, and an empty passphrase means an unencrypted file.
  const Case cases[] = {
      {"ed25519", {"-t", "ed25519"}, "", ""},
      {"ed25519-enc", {"-t", "ed25519"}, "", "pass phrase"},
      {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, "", ""},
      {"ecdsa384-pem", {"-t", "ecdsa", "-b", "384"}, "PEM", ""},
      {"ecdsa521-pkcs8-enc", {"-t", "ecdsa", "-b", "521"}, "PKCS8", "secret"},
      {"rsa", {"-t", "rsa", "-b", "2048"}, "", ""},
      {"rsa-pem-enc", {"-t", "rsa", "-b", "2048"}, "PEM", "secret"},
      {"rsa-pkcs8", {"-t", "rsa", "-b", "3072"}, "PKCS8", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = sshtest::keygen(setup_.dir(), tc.name, tc.type, tc.format, tc.passphrase);
    ASSERT_FALSE(path.empty());
    setup_.authorize(path);
    std::string file = testsupport::readFileText(path);
    if (!tc.passphrase.empty()) {
      // An encrypted file read without a passphrase must give this particular error, so that a
      // caller can tell "ask for a passphrase" from "broken file".
      EXPECT_TRUE(base::is(parsePrivateKey(file).error(), ErrPassphraseMissing));
    }
    auto key = tc.passphrase.empty() ? parsePrivateKey(file) : parsePrivateKey(file, tc.passphrase);
    ASSERT_TRUE(key.ok()) << key.error().message();
    ClientConfig cc = config();
    // Both keys sit in one method, so the client has to move on to the next key within that method
    // after a refusal.
    cc.auth = {AuthMethod::publicKeys({generateEd25519(), *key})};  // first one is refused
    auto c = connect(std::move(cc));
    ASSERT_TRUE(c.ok()) << c.error().message();
    // An RSA key type does not fix the signature hash, so the client depends on the algorithms the
    // server announces. The other key types have one signature algorithm each and need no such
    // check.
    if (key->publicKey().type() == kKeyRsa) {
      auto algs = (*c)->transport().serverSigAlgs();
      EXPECT_NE(std::find(algs.begin(), algs.end(), "rsa-sha2-512"), algs.end());
    }
    (*c)->close();
  }
}

// The first method's lone key goes out before sshd has answered "none"; its answer, a refusal
// or a partial success, must still lead on to the next method.
TEST_F(SshdTest, KeySentAheadOfTheProbesAnswer) {
  // The second key is authorized beside the fixture's own, so either is acceptable to sshd and the
  // cases differ only in how the first method ends.
  std::string secondPath = sshtest::keygen(setup_.dir(), "second", {"-t", "ed25519"});
  ASSERT_FALSE(secondPath.empty());
  setup_.authorize(secondPath);
  auto second = parsePrivateKey(testsupport::readFileText(secondPath));
  ASSERT_TRUE(second.ok()) << second.error().message();
  struct Case {
    const char* name;
    std::vector<AuthMethod> methods;
    std::string extra;
  };
  // In the first case a random key is refused and the second method must still be tried. In the
  // second case sshd demands two public key successes, so userKey_ earns a partial success and the
  // second key completes the login.
  const Case cases[] = {
      {"refused, then another key",
       {AuthMethod::publicKeys({generateEd25519()}), AuthMethod::publicKeys({*second})},
       ""},
      {"partial, then the second key",
       {AuthMethod::publicKeys({userKey_}), AuthMethod::publicKeys({*second})},
       "AuthenticationMethods publickey,publickey\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig cc = config();
    cc.auth = tc.methods;
    auto c = connect(std::move(cc), tc.extra);
    ASSERT_TRUE(c.ok()) << c.error().message();
    // A command that runs to its end shows that the connection is usable after the early key, not
    // merely that authentication was reported as done.
    EXPECT_EQ(run(**c, "echo in").first, "in\n");
    (*c)->close();
  }
}

TEST_F(SshdTest, RefusedKeyEndsWithUnableToAuthenticate) {
  ClientConfig cc = config();
  cc.auth = {AuthMethod::publicKeys({generateEd25519()})};
  // The server is started directly because connect() would count the expected refusal as a test
  // failure.
  sshd_ = setup_.start();
  auto c = Client::connect(sshd_->takeStream(), std::move(cc));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::is(c.error(), ErrUnableToAuthenticate));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // leaves the rest of the message free.
  EXPECT_EQ(c.error().message().rfind("ssh: handshake failed: ssh: unable to authenticate, "
                                      "attempted methods [none publickey]",
                                      0),
            0u)
      << c.error().message();
}

TEST_F(SshdTest, HostKeyCallbackError) {
  const base::Error unknown = base::Error::New("unknown host");
  ClientConfig cc = config();
  // The handshake must stop with the callback's own error: base::is still has to find it beneath
  // the added prefix, and the exact text is compared after that.
  cc.hostKeyCallback = [unknown](const PublicKey&) { return unknown; };
  sshd_ = setup_.start();
  auto c = Client::connect(sshd_->takeStream(), std::move(cc));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::is(c.error(), unknown));
  EXPECT_EQ(c.error().message(), "ssh: handshake failed: unknown host");
}

TEST_F(SshdTest, ExecEnvAndExitStatus) {
  auto c = connect(config());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(run(**c, "exit 3").second, 3);

  auto s = (*c)->newSession();
  ASSERT_TRUE(s.ok());
  // The variable has to be sent before exec, since it applies to the command about to start. sshd
  // passes on only names that its AcceptEnv setting allows.
  ASSERT_FALSE(s->setEnv("TEST_GREETING", "hello from env"));
  ASSERT_FALSE(s->exec("echo \"$TEST_GREETING\"; echo oops >&2"));
  std::string err;
  // Standard error is drained on its own thread, so neither stream has to wait for the other to be
  // read.
  std::thread errReader([&] { err = sshtest::readAll(s->stderrStream()); });
  EXPECT_EQ(sshtest::readAll(s->stdoutStream()), "hello from env\n");
  auto st = s->wait();
  // The join comes before err is compared, because until then the other thread may still be
  // writing it.
  errReader.join();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->status, 0u);
  EXPECT_EQ(err, "oops\n");
  // Several channels at once on one connection.
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Everything
    // else is shared by reference, which holds because the threads are joined before the test
    // ends.
    ts.emplace_back([&, i] {
      // Each command prints and exits with its own number, so data or a status delivered to the
      // wrong channel shows up as a mismatch.
      auto [out, status] = run(**c, "echo " + std::to_string(i) + "; exit " + std::to_string(i));
      EXPECT_EQ(out, std::to_string(i) + "\n");
      EXPECT_EQ(status, i);
    });
  }
  for (auto& t : ts) t.join();
}

TEST_F(SshdTest, PtyShellAndWindowChange) {
  auto c = connect(config());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto s = (*c)->newSession();
  ASSERT_TRUE(s.ok());
  // The request gives columns before rows, while stty prints rows first, so 80 by 24 is expected
  // back as "24 80".
  ASSERT_FALSE(s->requestPty("xterm", 80, 24, 0, 0));
  ASSERT_FALSE(s->shell());
  // The echoed command line contains "tty=$(tty", not "tty=/dev/", so the loop below cannot
  // mistake the echo for the result.
  ASSERT_FALSE(s->stdinStream().write(asBytes("stty size; echo tty=$(tty | cut -c1-8)\n")));
  // Read until the first report, then resize and ask again.
  std::string out;
  uint8_t buf[4096];
  // The terminal echoes the command line too; wait for the command's own output.
  while (out.find("tty=/dev/") == std::string::npos ||
         out.find('\n', out.find("tty=/dev/")) == out.npos) {
    auto n = s->stdoutStream().read(buf);
    ASSERT_TRUE(n.ok() && *n > 0) << out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_NE(out.find("24 80"), std::string::npos) << out;
  EXPECT_NE(out.find("tty=/dev/pts"), std::string::npos) << out;
  // The resize goes out ahead of the next command on the same channel, so the shell's second stty
  // should report 50 rows and 132 columns.
  ASSERT_FALSE(s->windowChange(132, 50, 0, 0));
  // Leaving the shell ends the output, which is what lets readAll return. Its result replaces the
  // earlier text, so only the new report can match.
  ASSERT_FALSE(s->stdinStream().write(asBytes("stty size; exit 5\n")));
  out = sshtest::readAll(s->stdoutStream());
  EXPECT_NE(out.find("50 132"), std::string::npos) << out;
  auto st = s->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->status, 5u);
}

TEST_F(SshdTest, SftpSubsystemAnswersInit) {
  auto c = connect(config());
  ASSERT_TRUE(c.ok()) << c.error().message();
  sftpHandshake(**c, "sftp");  // OpenSSH's sftp-server program
}

TEST_F(SshdTest, LargeTransfersWithSmallRekeyLimit) {
  // At 1 MiB per limit, 64 MiB up and 64 MiB down leave room for about 128 key exchanges, so the
  // final check for more than 60 has a wide margin.
  auto c = connect(config(), "RekeyLimit 1M\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Upload: sshd's side hashes what arrives.
  {
    auto s = (*c)->newSession();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(s->exec("sha256sum"));
    std::string sent = sshtest::sendPattern(s->stdinStream(), 64u << 20);
    // sha256sum prints its result only at the end of its input, so without this the read below
    // would never finish.
    s->stdinStream().closeWrite();
    // sha256sum writes the digest, two spaces and "-" for standard input, so the returned string
    // must be the digest of what was sent.
    EXPECT_EQ(sshtest::readAll(s->stdoutStream()), sent + "  -\n");
    auto st = s->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->status, 0u);
  }
  // Download: 64 MiB of zeros, hashed here.
  {
    auto s = (*c)->newSession();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(s->exec("head -c 67108864 /dev/zero"));
    auto [n, hash] = sshtest::drain(s->stdoutStream());
    EXPECT_EQ(n, 64u << 20);
    EXPECT_EQ(hash, "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351");
  }
  EXPECT_GT((*c)->transport().keyExchanges(), 60u);
}

// The post-quantum hybrid by default (our client offers it, sshd picks it), and when forced,
// through many key exchanges while data flows both ways.
TEST_F(SshdTest, HybridKexWithRekeysUnderLoad) {
  {
    // Our first method that sshd has: OpenSSH 9.2 has no ML-KEM, so an sntrup761 name.
    const auto theirs = sshtest::openSshKexMethods();
    std::string want;
    for (const auto& k : supportedKexAlgorithms()) {
      // The client's order of preference decides an SSH negotiation, so the first of our names
      // that sshd also lists is the expected winner.
      if (want.empty() && std::find(theirs.begin(), theirs.end(), k) != theirs.end()) want = k;
    }
    EXPECT_EQ(want.rfind("sntrup761x25519-sha512", 0), 0u) << want;
    auto c = connect(config());
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c)->transport().negotiated().kex, want);
    (*c)->close();
  }
  // The load of 2 MiB is 16 times the 128 KiB limit, which gives the check for more than 12 key
  // exchanges some slack.
  auto c = connect(config(), "KexAlgorithms sntrup761x25519-sha512@openssh.com\nRekeyLimit 128K\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->transport().negotiated().kex, "sntrup761x25519-sha512@openssh.com");
  auto s = (*c)->newSession();
  ASSERT_TRUE(s.ok());
  // sshd echoes what it gets, so both directions carry the whole load.
  ASSERT_FALSE(s->exec("cat"));
  std::string echoed;
  // Reading has to run beside the write: cat stops taking input once its output is blocked, so
  // writing 2 MiB first could stall both sides.
  std::thread reader([&] { echoed = sshtest::readAll(s->stdoutStream()); });
  std::vector<uint8_t> data(2u << 20);
  sshtest::fillPattern(data, 3);
  // This is an EXPECT on purpose of control flow: an ASSERT would return while the reader is still
  // joinable, and destroying such a thread ends the program.
  EXPECT_FALSE(s->stdinStream().write(data));
  s->stdinStream().closeWrite();
  reader.join();
  EXPECT_TRUE(echoed == std::string(data.begin(), data.end())) << echoed.size() << " bytes back";
  EXPECT_GT((*c)->transport().keyExchanges(), 12u);
  EXPECT_EQ((*c)->transport().negotiated().kex, "sntrup761x25519-sha512@openssh.com");
}

TEST_F(SshdTest, DirectTcpipToLoopbackListener) {
  auto listener = LoopbackListener::listen();
  ASSERT_TRUE(listener.ok());
  std::thread srv([&] {
    auto conn = (*listener)->accept();
    ASSERT_TRUE(conn.ok());
    std::string got;
    uint8_t buf[256];
    // The five bytes of "hello" may arrive in pieces, so the listener gathers them before it
    // answers; an error or an early end breaks the loop.
    while (got.size() < 5) {
      auto n = (*conn)->read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (*conn)->write(asBytes("echo:" + got));
    (*conn)->closeWrite();
    // After its own end of stream the listener waits for the other side's, so it does not drop the
    // connection while the reply is still on its way.
    sshtest::readAll(**conn);
  });
  auto c = connect(config());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto ch = (*c)->dialDirectTcpip("127.0.0.1", (*listener)->port());
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  ASSERT_FALSE(ch->write(asBytes("hello")));
  EXPECT_EQ(sshtest::readAll(*ch), "echo:hello");
  // Closing the channel comes before the join, because the listener thread reads until its peer is
  // done.
  ch->close();
  srv.join();
}

// Our client inside a channel of our client: the outer server (ours) passes a direct-tcpip
// channel to an sshd -i, and the inner client talks to sshd through the Channel stream.
TEST_F(SshdTest, NestedClientThroughOurServer) {
  Signer hostKey = generateEd25519();
  ServerConfig sc;
  sc.hostKeys = {hostKey};
  sc.mux.channelTypes = {"direct-tcpip"};
  sc.auth.password = [](const std::string&, const std::string& p, const AuthState&) {
    return p == "outer" ? AuthDecision::Accept : AuthDecision::Reject;
  };
  auto [a, b] = sshtest::streamPair();
  Server server(sc);
  // The server's handshake runs on another thread because both ends must make progress together;
  // the client's connect follows on this one.
  auto outerServer = std::async(std::launch::async, [&, s = b] { return server.accept(s); });
  ClientConfig oc;
  oc.user = "op";
  oc.auth = {
      AuthMethod::password([]() -> base::Result<std::string> { return std::string("outer"); })};
  oc.hostKeyCallback = [](const PublicKey&) { return base::Error(); };
  auto outer = Client::connect(a, oc);
  ASSERT_TRUE(outer.ok()) << outer.error().message();
  auto os = outerServer.get();
  ASSERT_TRUE(os.ok());

  sshd_ = setup_.start();
  std::shared_ptr<Stream> sshdStream(sshd_->takeStream());
  std::vector<std::thread> pumps;
  // Accepting happens on a separate thread because dialDirectTcpip needs an answer from the server
  // side before it can return.
  std::thread relay([&] {
    auto in = (*os)->acceptChannel("direct-tcpip");
    ASSERT_TRUE(in.ok());
    auto ch = in->accept();
    ASSERT_TRUE(ch.ok());
    auto chan = std::make_shared<Channel>(std::move(*ch));
    // Each pump copies one direction and stops at end of stream or at an error on either side.
    // Ending the write side then passes the end of stream on while the opposite direction keeps
    // running.
    auto pump = [](std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = from->read(buf);
        if (!n || *n == 0 || to->write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      to->closeWrite();
    };
    pumps.emplace_back(pump, chan, sshdStream);
    pumps.emplace_back(pump, sshdStream, chan);
  });
  // The host name is never resolved: the relay ignores the target and joins the channel to the
  // sshd started above.
  auto tunnel = (*outer)->dialDirectTcpip("sshd.internal", 22);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();
  // The relay thread fills the pumps vector, so it must be joined before this thread touches that
  // vector.
  relay.join();
  auto inner = Client::connect(std::make_shared<Channel>(std::move(*tunnel)), config());
  ASSERT_TRUE(inner.ok()) << inner.error().message();
  EXPECT_TRUE((*inner)->hostKey() == setup_.hostKey());
  auto [out, status] = run(**inner, "echo nested; exit 9");
  EXPECT_EQ(out, "nested\n");
  EXPECT_EQ(status, 9);
  (*inner)->close();
  (*outer)->close();
  // The stream is closed before the joins so that a pump still waiting on sshd is released.
  sshdStream->close();
  for (auto& t : pumps) t.join();
}

}  // namespace
}  // namespace ssh
