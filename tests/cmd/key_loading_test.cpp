/*
 * Loads private keys from files and checks the signer or the error that comes back. ssh-keygen
 * makes the real keys in a temporary directory, and a pipe stands in for standard input where a
 * passphrase question could arise, so no test waits for a terminal.
 */
#include "cmd/master/key_loading.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"

namespace {

using testsupport::TempDir;

// Replaces standard input with a pipe holding `input` for the lifetime of the object.
class StdinFromPipe {
 public:
  explicit StdinFromPipe(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Writing first and closing the write end lets a reader see the text and then end of file; the
    // text must fit into the pipe's buffer.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    saved_ = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
  }
  ~StdinFromPipe() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

std::string keygen(const TempDir& dir, const std::string& name, const std::string& passphrase) {
  std::string path = dir / name;
  auto r = testsupport::runProcess("/usr/bin/ssh-keygen",
                                   {"-q", "-t", "ed25519", "-N", passphrase, "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

TEST(LoadKey, UnprotectedKeyLoadsWithoutQuestion) {
  TempDir dir;
  std::string path = keygen(dir, "id", "");
  StdinFromPipe in("");
  auto signer = cmd::loadKey(path);
  ASSERT_TRUE(signer.ok()) << signer.error().message();
  std::string pub = testsupport::readFileText(path + ".pub");
  // Compared as a prefix, because ssh-keygen adds a comment after the key in the .pub file.
  EXPECT_EQ(pub.rfind(ssh::authorizedKeyLine(signer->publicKey()), 0), 0u);
}

TEST(LoadKey, ProtectedKeyNeedsAConsole) {
  TempDir dir;
  std::string path = keygen(dir, "id", "secret phrase");
  // The passphrase is correct, yet loading must fail: it is not accepted from a pipe.
  StdinFromPipe in("secret phrase\n");
  auto signer = cmd::loadKey(path);
  ASSERT_FALSE(signer.ok());
  // The console's own error, not a key error.
  EXPECT_EQ(signer.error().message().find("Schlüssel"), std::string::npos)
      << signer.error().message();
}

TEST(LoadKey, Failures) {
  TempDir dir;
  auto missing = cmd::loadKey(dir / "none");
  ASSERT_FALSE(missing.ok());
  // Just the start is compared, as the system's own error text follows.
  EXPECT_EQ(missing.error().message().rfind("Schlüssel: open " + (dir / "none") + ": ", 0), 0u);
  EXPECT_TRUE(base::isNotFound(missing.error()));

  testsupport::writeFileText(dir / "garbage", "not a key\n");
  auto garbage = cmd::loadKey(dir / "garbage");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message().rfind("Schlüssel " + (dir / "garbage") + ": ", 0), 0u)
      << garbage.error().message();
}

}  // namespace
