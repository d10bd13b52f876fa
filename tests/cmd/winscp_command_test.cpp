// What WinSCP is told: the host-key text, the exact command line, and on POSIX the arguments
// with the password moved out of them.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/master/winscp_command.h"
#include "master/winscp.h"
#include "support/process.h"

namespace {

TEST(WinSCPHostKey, TypeBitsAndUnpaddedDigest) {
  const ssh::PublicKey ed = ssh::generateEd25519().publicKey();
  const std::string text = master::WinSCPHostKey(ed);
  EXPECT_TRUE(std::regex_match(text, std::regex("ssh-ed25519 255 [A-Za-z0-9+/]{43}"))) << text;
  // The digest part is ssh-keygen's SHA256 fingerprint without its prefix.
  EXPECT_EQ("SHA256:" + text.substr(16), ssh::fingerprintSHA256(ed));

  testsupport::TempDir dir;
  auto gen = testsupport::runProcess("/usr/bin/ssh-keygen",
                                     {"-q", "-t", "ecdsa", "-N", "", "-f", dir / "k"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto ecdsa = ssh::parseAuthorizedKey(testsupport::readFileText(dir / "k.pub"));
  ASSERT_TRUE(ecdsa) << ecdsa.error().message();
  const std::string ecText = master::WinSCPHostKey(ecdsa->key);
  EXPECT_TRUE(ecText.starts_with("ecdsa-sha2-nistp256 0 ")) << ecText;
  EXPECT_EQ(ecText.size(), std::string("ecdsa-sha2-nistp256 0 ").size() + 43);
}

TEST(WinSCPCommandLine, ExactTextWithNothingEscaped) {
  const ssh::PublicKey key = ssh::generateEd25519().publicKey();
  const std::string hostKey = master::WinSCPHostKey(key);
  EXPECT_EQ(master::WinSCPCommandLine(
                R"(C:\Users\Zoë Op\AppData\Local\Programs\corvane\winscp\WinSCP.exe)",
                "sftp://master:0123456789abcdef0123456789abcdef@127.0.0.1:50022", key),
            R"("C:\Users\Zoë Op\AppData\Local\Programs\corvane\winscp\WinSCP.exe" )"
            R"("sftp://master:0123456789abcdef0123456789abcdef@127.0.0.1:50022" /hostkey=")" +
                hostKey + "\" /ini=nul");
}

TEST(WinSCPCommand, PosixArgumentsCarryNoPassword) {
  const ssh::PublicKey key = ssh::generateEd25519().publicKey();
  const std::string password = "0123456789abcdef0123456789abcdef";
  cmd::ChildSpec launch =
      cmd::winscpCommand("/home/op/.local/share/Programs/corvane/winscp/WinSCP.exe",
                         "sftp://master:" + password + "@127.0.0.1:50022", key);
  EXPECT_EQ(launch.program, "/home/op/.local/share/Programs/corvane/winscp/WinSCP.exe");
  EXPECT_EQ(launch.args,
            (std::vector<std::string>{"sftp://master@127.0.0.1:50022",
                                      "/hostkey=" + master::WinSCPHostKey(key), "/ini=nul"}));
  ASSERT_EQ(launch.env.size(), 1u);
  EXPECT_EQ(launch.env[0].first, cmd::kSFTPPasswordVariable);
  EXPECT_EQ(launch.env[0].second, password);
  for (const auto& arg : launch.args) EXPECT_EQ(arg.find(password), std::string::npos) << arg;
}

}  // namespace
