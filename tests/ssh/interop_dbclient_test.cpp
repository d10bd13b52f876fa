// Dropbear's client (dbclient) against our server on a loopback port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "loopback_server.h"
#include "ssh/keys.h"
#include "ssh_test_util.h"
#include "support/process.h"

namespace {

constexpr const char* kDbclient = "/usr/bin/dbclient";
constexpr const char* kDropbearkey = "/usr/bin/dropbearkey";

class DbclientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDbclient, X_OK) != 0 || access(kDropbearkey, X_OK) != 0) {
      GTEST_SKIP() << "Dropbear's client not installed (scripts/setup-deps)";
    }
    keyPath_ = dir_ / "id_dropbear";
    auto made = testsupport::runProcess(kDropbearkey, {"-t", "ed25519", "-f", keyPath_});
    ASSERT_EQ(made.status, 0) << made.err;
    // "dropbearkey -y" prints the public key in authorized_keys form among other lines.
    auto shown = testsupport::runProcess(kDropbearkey, {"-y", "-f", keyPath_});
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::istringstream lines(shown.out);
    std::string line, keyLine;
    while (std::getline(lines, line)) {
      if (line.rfind("ssh-ed25519 ", 0) == 0) keyLine = line;
    }
    auto key = ssh::parseAuthorizedKey(keyLine);
    ASSERT_TRUE(key.ok()) << shown.out;

    ssh::ServerConfig sc;
    sc.hostKeys = {ssh::generateEd25519()};
    sc.serverVersion = "SSH-2.0-master-test";
    sc.mux.channelTypes = {"session", "direct-tcpip"};
    sc.mux.refuseGlobalRequests = true;
    sc.auth.publicKey = [allowed = key->key](const ssh::PublicKeyRequest& r) {
      return r.user == "operator" && r.key == allowed ? ssh::AuthDecision::Accept
                                                      : ssh::AuthDecision::Reject;
    };
    server_ = std::make_unique<sshtest::LoopbackServer>(std::move(sc));
  }

  // dbclient with public-key authentication; the unknown host key is accepted into a
  // known_hosts file under the test's own HOME.
  testsupport::ProcessResult dbclient(const std::string& command, const std::string& input) {
    testsupport::ProcessOptions opts;
    opts.input = input;
    opts.env["HOME"] = dir_.path();
    // A hang fails this case within a minute instead of running into ctest's limit.
    opts.limit = std::chrono::seconds(60);
    return testsupport::runProcess(kDbclient,
                                   {"-y", "-i", keyPath_, "-p", std::to_string(server_->port()),
                                    "operator@127.0.0.1", command},
                                   opts);
  }

  testsupport::TempDir dir_;
  std::string keyPath_;
  std::unique_ptr<sshtest::LoopbackServer> server_;
};

TEST_F(DbclientTest, CommandsOutputInputAndExitStatus) {
  std::vector<uint8_t> big(3 << 20);
  sshtest::fillPattern(big, 3);
  sshtest::Sha256 h;
  h.update(big);
  struct Case {
    std::string command, input, out;
    int status;
  } cases[] = {
      {"say hello from our server", "", "hello from our server\n", 0},
      {"exit 3", "", "", 3},
      {"cat", "one line\nand another\n", "one line\nand another\n", 0},
      {"sha256", std::string(big.begin(), big.end()), std::to_string(big.size()) + " " + h.hex(),
       0},
      // The status is the share of the window the pacing kept in flight, in eighths: dbclient
      // grants nothing while only an eighth of its window is in flight, so it gets five eighths
      // after the first stall; 8 would mean it granted nothing even then.
      {"paced-zeros 8388608", "", std::string(8 << 20, '\0'), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = dbclient(c.command, c.input);
    EXPECT_FALSE(r.overLimit) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), std::size(cases));
  EXPECT_EQ(conns[0]->auth().method, "publickey");
  EXPECT_EQ(conns[0]->clientVersion().rfind("SSH-2.0-dropbear", 0), 0u)
      << conns[0]->clientVersion();
}

}  // namespace
