// OpenSSH's ssh and sftp programs against our server on a loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "loopback_server.h"
#include "ssh/server.h"
#include "ssh_test_util.h"
#include "sshd_util.h"

namespace ssh {
namespace {

// Runs the installed ssh and sftp programs as child processes against a loopback server owned by
// the fixture, then checks both ends: the client's exit status and output, and what the server
// recorded about each connection. Googletest builds a new fixture per test, so the key pair,
// askpass script, host key and list of connections start fresh each time. Arguments come from
// common(), then a helper's authentication options, then the test's own. ssh keeps the first value
// it sees for an option, so a test can add options but not override earlier ones.
constexpr const char* kPassword = "correct horse";

class SshClientTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns early and googletest then leaves out the test body, so tests
  // may use server_ without a null check.
  void SetUp() override {
    if (!sshtest::haveOpenSsh()) GTEST_SKIP() << "OpenSSH not installed (scripts/setup-deps)";
    keyPath_ = sshtest::keygen(dir_, "id_ed25519", {"-t", "ed25519"});
    ASSERT_FALSE(keyPath_.empty());
    auto k = parseAuthorizedKey(testsupport::readFileText(keyPath_ + ".pub"));
    ASSERT_TRUE(k.ok());
    userKey_ = k->key;
    askpass_ = dir_ / "askpass.sh";
    // The password sits inside single quotes in the shell script, so kPassword must not contain
    // one. ssh drops the newline that echo adds.
    testsupport::writeFileText(askpass_, std::string("#!/bin/sh\necho '") + kPassword + "'\n");
    // ssh executes the askpass program directly, so the file needs its execute bit.
    chmod(askpass_.c_str(), 0700);

    ServerConfig sc;
    sc.hostKeys = {generateEd25519()};
    sc.serverVersion = "SSH-2.0-master-test";
    sc.mux.channelTypes = {"session", "direct-tcpip"};
    sc.mux.refuseGlobalRequests = true;
    // A local copy lets the callback own its key instead of capturing the fixture's this pointer.
    PublicKey allowed = userKey_;
    sc.auth.publicKey = [allowed](const PublicKeyRequest& r) {
      return r.user == "operator" && r.key == allowed ? AuthDecision::Accept : AuthDecision::Reject;
    };
    sc.auth.password = [](const std::string& user, const std::string& pw, const AuthState&) {
      return user == "operator" && pw == kPassword ? AuthDecision::Accept : AuthDecision::Reject;
    };
    sc.auth.keyboardInteractive = [](const std::string& user, KeyboardInteractiveChallenge& ch,
                                     const AuthState&) {
      auto a = ch.ask("", "", {{"One-time code: ", false}});
      // The answers are tested before they are indexed, and one prompt was sent, so only element 0
      // is read. The whole && chain is the condition of the ?:.
      return a && user == "operator" && (*a)[0] == kPassword ? AuthDecision::Accept
                                                             : AuthDecision::Reject;
    };
    server_ = std::make_unique<sshtest::LoopbackServer>(std::move(sc));
  }

  // "-F /dev/null" keeps the machine's ssh configuration out of the test. The host key is new for
  // every server, so it is accepted unchecked and stored nowhere. Needs server_ for the port.
  std::vector<std::string> common(const char* logLevel = "ERROR") const {
    return {"-F", "/dev/null",
            "-p", std::to_string(server_->port()),
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", std::string("LogLevel=") + logLevel};
  }

  // ssh with public-key authentication only.
  testsupport::ProcessResult sshWithKey(const std::vector<std::string>& extra,
                                        const std::string& input = "",
                                        const char* logLevel = "ERROR") {
    auto args = common(logLevel);
    // BatchMode turns prompts off, so a refused key ends the run instead of waiting for input;
    // IdentitiesOnly keeps an agent's other keys from being offered. The list ends in "-i", so the
    // key path must be the next argument.
    for (const char* a : {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i"}) {
      args.emplace_back(a);
    }
    args.push_back(keyPath_);
    args.insert(args.end(), extra.begin(), extra.end());
    testsupport::ProcessOptions opts;
    opts.input = input;
    return testsupport::runProcess("/usr/bin/ssh", args, opts);
  }

  // ssh answering every prompt through SSH_ASKPASS.
  testsupport::ProcessResult sshWithAskpass(const std::string& method, const std::string& cmd) {
    auto args = common();
    // With a single prompt allowed, a rejected answer ends the run instead of calling the askpass
    // script again.
    for (const char* a : {"-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"}) {
      args.emplace_back(a);
    }
    args.push_back("-o");
    args.push_back("PreferredAuthentications=" + method);
    args.push_back("operator@127.0.0.1");
    args.push_back(cmd);
    testsupport::ProcessOptions opts;
    opts.env["SSH_ASKPASS"] = askpass_;
    // "force" makes ssh use the script even when the tests run from a terminal. An ssh that
    // doesn't know this variable consults askpass only if DISPLAY is set.
    opts.env["SSH_ASKPASS_REQUIRE"] = "force";
    opts.env["DISPLAY"] = ":0";
    return testsupport::runProcess("/usr/bin/ssh", args, opts);
  }

  // Declared first and so destroyed last: the server is gone before its directory is.
  testsupport::TempDir dir_;
  std::string keyPath_;
  std::string askpass_;
  PublicKey userKey_;
  std::unique_ptr<sshtest::LoopbackServer> server_;
};

TEST_F(SshClientTest, PublicKeyExecAndExitStatus) {
  auto r = sshWithKey({"operator@127.0.0.1", "say hello from our server"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello from our server\n");
  // Taken before the later runs, which open connections of their own and would break the count of
  // one.
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->user(), "operator");
  EXPECT_EQ(conns[0]->auth().method, "publickey");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(conns[0]->clientVersion().rfind("SSH-2.0-OpenSSH_", 0), 0u);
  EXPECT_TRUE(conns[0]->transport().strictKex());

  r = sshWithKey({"operator@127.0.0.1", "exit 3"});
  EXPECT_EQ(r.status, 3) << r.err;
  // A user the server does not know gets nowhere.
  r = sshWithKey({"intruder@127.0.0.1", "say no"});
  // 255 is ssh's status for its own failures. The key offered is the accepted one, so the user
  // name alone causes the refusal.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// OpenSSH's client grants window every few packets it writes out, so pacing holds with it
// (a client that grants nothing while the paced share is in flight costs a stall and a
// larger share; the status is the share kept, in eighths: 1 unless the machine held the
// client up).
TEST_F(SshClientTest, PacedSendsHoldWithOpenSshsClient) {
  auto r = sshWithKey({"operator@127.0.0.1", "paced-zeros 33554432"});
  EXPECT_GE(r.status, 1) << r.err;
  // The upper bound also catches ssh's own failure status, 255.
  EXPECT_LE(r.status, 5) << "the pacing was given up; " << r.err;
  // 33554432 is 32 << 20. The size is checked separately because the search below would also find
  // nothing in empty output.
  EXPECT_EQ(r.out.size(), 32u << 20);
  EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);
}

TEST_F(SshClientTest, PasswordAndKeyboardInteractive) {
  for (const char* method : {"password", "keyboard-interactive"}) {
    SCOPED_TRACE(method);
    auto r = sshWithAskpass(method, "say logged in");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "logged in\n");
  }
  // Each run ends before the next begins, so the connections stand in the order of the loop.
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]->auth().method, "password");
  EXPECT_EQ(conns[1]->auth().method, "keyboard-interactive");
}

TEST_F(SshClientTest, RefusedChannelShowsItsMessage) {
  // ssh reports open failures at its default log level.
  auto r = sshWithKey({"-W", "127.0.0.1:9", "operator@127.0.0.1"}, "", "INFO");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("forwarding is off on this test server"), std::string::npos) << r.err;
}

TEST_F(SshClientTest, RekeyUnderLoad) {
  std::string input(24 << 20, '\0');
  std::vector<uint8_t> pattern(input.size());
  sshtest::fillPattern(pattern, 0);
  input.assign(pattern.begin(), pattern.end());
  sshtest::Sha256 h;
  h.update(pattern);
  // The expected reply is the byte count, a space and the hash, here starting "25165824 ", with no
  // newline. A byte lost, repeated or reordered across a rekey would change it.
  std::string want = std::to_string(input.size()) + " " + h.hex();
  auto r = sshWithKey({"-o", "RekeyLimit=1M", "operator@127.0.0.1", "sha256"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), 1u);
  // 24 MiB pass the 1 MiB limit about 24 times, so a bound of 10 leaves room for rekeys that come
  // late.
  EXPECT_GT(conns[0]->transport().keyExchanges(), 10u);
}

// OpenSSH's ssh with the post-quantum hybrid forced, rekeying every 128 KiB while 2 MiB go up
// and their hash comes back.
TEST_F(SshClientTest, HybridKexRekeyUnderLoad) {
  std::vector<uint8_t> pattern(2u << 20);
  sshtest::fillPattern(pattern, 5);
  std::string input(pattern.begin(), pattern.end());
  sshtest::Sha256 h;
  h.update(pattern);
  // Naming a single algorithm leaves no fallback: the connection fails unless the server supports
  // it too.
  auto r = sshWithKey({"-o", "KexAlgorithms=sntrup761x25519-sha512@openssh.com", "-o",
                       "RekeyLimit=128K", "operator@127.0.0.1", "sha256"},
                      input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(input.size()) + " " + h.hex());
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->transport().negotiated().kex, "sntrup761x25519-sha512@openssh.com");
  // 2 MiB divided by 128 KiB gives 16 limits' worth of upload, against a bound of 12.
  EXPECT_GT(conns[0]->transport().keyExchanges(), 12u);
}

TEST_F(SshClientTest, SftpThroughOurServer) {
  std::string local = dir_ / "upload.bin";
  // Larger than the 256 KiB that OpenSSH allows in one SFTP packet, so each direction takes
  // several requests.
  std::vector<uint8_t> data(300000);
  sshtest::fillPattern(data, 7);
  testsupport::writeFileText(local, std::string(data.begin(), data.end()));
  // The file goes up and comes back under a third name, so comparing back.bin with the data covers
  // writing and reading. In batch mode sftp stops with a non-zero status when a put or get fails.
  std::string batch = "put " + local + " " + (dir_ / "remote.bin") + "\nget " +
                      (dir_ / "remote.bin") + " " + (dir_ / "back.bin") + "\n";
  testsupport::writeFileText(dir_ / "batch", batch);
  auto args = common();
  // Index 2 is the "-p" that common() puts after "-F" and "/dev/null"; a change of order there
  // must be matched here.
  args[2] = "-P";  // sftp names the port option differently
  for (const char* a : {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i"}) {
    args.emplace_back(a);
  }
  args.push_back(keyPath_);
  args.push_back("-b");
  args.push_back(dir_ / "batch");
  args.push_back("operator@127.0.0.1");
  auto r = testsupport::runProcess("/usr/bin/sftp", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFileText(dir_ / "back.bin"), std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace ssh
