// askInvite: the three questions, their defaults and when the note is asked, against the
// stand-in relay, with the answers on standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "cmd/master/relay_commands.h"
#include "support/child.h"
#include "support/process.h"
#include "support/relay_login.h"

namespace {

using testsupport::Child;
using testsupport::TempDir;

// Runs `body` with standard input reading `input` and standard output and error captured.
struct Captured {
  std::string out, err;
};

template <class F>
Captured withConsole(const std::string& input, F body) {
  TempDir dir;
  testsupport::writeFileText(dir / "in", input);
  int savedIn = dup(0), savedOut = dup(1), savedErr = dup(2);
  int in = open((dir / "in").c_str(), O_RDONLY);
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  body();
  dup2(savedIn, 0);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {in, out, err, savedIn, savedOut, savedErr}) close(fd);
  return {testsupport::readFileText(dir / "out"), testsupport::readFileText(dir / "err")};
}

class AskInvite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::makeKeys(dir_, {"operator", "relay_host"}));
    relay_ = Child::start(std::string(MASTER_BINARY_DIR) + "/relay",
                          {"-listen", "127.0.0.1:0", "-hostkey", dir_ / "relay_host",
                           "-operator-keys", dir_ / "operator.pub", "-totp-questions", "0"},
                          dir_ / "relay.log");
    master::Config cfg = testsupport::relayConfig(dir_, *relay_);
    auto c = master::Client::Login(base::Context::background(), cfg);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
  }

  TempDir dir_;
  std::unique_ptr<Child> relay_;
  std::shared_ptr<master::Client> client_;
};

const std::string kTtlQ = "Gültigkeit [30m] (z. B. 2h, 7d): ";
const std::string kUsesQ = "Anzahl Agents [1] (0 = beliebig viele): ";
const std::string kNoteQ = "Notiz (z. B. Kunde, optional): ";

TEST_F(AskInvite, QuestionsAndDefaults) {
  // The shared console reader buffers standard input, so each case is one separate run of
  // questions reading its own lines in order.
  struct Case {
    std::string input;
    bool asksNote;
    std::string wording;
  } cases[] = {
      {"\n\n", false, "einmalig"},
      {"10m\n1\n", false, "einmalig"},
      {"45m\n\nKunde A\n", true, "einmalig"},
      {"\n0\n\n", true, "beliebig viele Agents"},
      {"\n+2\nKunde B\n", true, "für 2 Agents"},
  };
  std::string all;
  for (const auto& c : cases) all += c.input;
  Captured got = withConsole(all, [&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_FALSE(cmd::askInvite(*client_)) << i;
    }
  });
  std::string wantErr;
  for (const auto& c : cases) wantErr += kTtlQ + kUsesQ + (c.asksNote ? kNoteQ : "");
  EXPECT_EQ(got.err, wantErr);
  size_t pos = 0;
  for (const auto& c : cases) {
    size_t at = got.out.find(" \u2013 " + c.wording + ", gültig bis ", pos);
    ASSERT_NE(at, std::string::npos) << c.wording << "\n" << got.out;
    pos = at + 1;
  }
  auto invites = client_->Invites();
  ASSERT_TRUE(invites.ok());
  ASSERT_EQ(invites->size(), 5u);
  EXPECT_EQ((*invites)[2].note, "Kunde A");
  EXPECT_EQ((*invites)[3].maxUses, -1);
}

TEST_F(AskInvite, RejectedAnswers) {
  struct Case {
    std::string input, err;
  } cases[] = {
      {"7D\n", "ungültige Gültigkeit \"7D\" (z. B. 30m, 8h, 7d)"},
      {"91d\n", "Gültigkeit höchstens 90 Tage"},
      {"\n-1\n", "ungültige Anzahl \"-1\""},
      {"\n1.5\n", "ungültige Anzahl \"1.5\""},
      {"\n99999999999999999999\n", "ungültige Anzahl \"99999999999999999999\""},
  };
  std::string all;
  for (const auto& c : cases) all += c.input;
  withConsole(all, [&] {
    for (const auto& c : cases) {
      base::Error err = cmd::askInvite(*client_);
      ASSERT_TRUE(err) << c.input;
      EXPECT_EQ(err.message(), c.err);
    }
    // End of input at the first question.
    base::Error eof = cmd::askInvite(*client_);
    ASSERT_TRUE(eof);
    EXPECT_EQ(eof.message(), "EOF");
  });
  auto invites = client_->Invites();
  ASSERT_TRUE(invites.ok());
  EXPECT_TRUE(invites->empty());  // nothing was sent to the relay
}

}  // namespace
