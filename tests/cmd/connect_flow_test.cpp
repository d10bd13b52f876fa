// The connect flow with a code picked from a list: the operator's confirmation of the derived
// code at the prompt, the action run on the started link, and the link closed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "cmd/master/connect_flow.h"
#include "cmd/master/console_input.h"
#include "support/child.h"
#include "support/process.h"
#include "support/relay_control.h"
#include "support/relay_login.h"

namespace {

using testsupport::Child;
using testsupport::TempDir;

// Standard input and standard error of this process replaced for the length of a test: the
// prompts read the pipe and write into a file.
class ConsoleRedirect {
 public:
  // The old descriptors 0 and 2 are duplicated before dup2 replaces them, since dup2 closes its
  // target and the originals could not be restored otherwise. The checks use EXPECT because a
  // fatal ASSERT returns from the function, which a constructor does not allow.
  explicit ConsoleRedirect(const std::string& errPath) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    savedIn_ = dup(0);
    savedErr_ = dup(2);
    dup2(fds[0], 0);
    ::close(fds[0]);
    writer_ = fds[1];
    // O_TRUNC empties the file on every construction: PickedCodeNeedsConfirmation reuses one path
    // for its nine rounds and compares the whole text each time.
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(errFd, 2);
    ::close(errFd);
  }
  // The tests end this object's scope before they read the file, so what gtest prints afterwards
  // goes to the real standard error.
  ~ConsoleRedirect() {
    closeInput();
    dup2(savedIn_, 0);
    dup2(savedErr_, 2);
    ::close(savedIn_);
    ::close(savedErr_);
  }
  // The text has to fit into the pipe's buffer, because the tests write it before connect starts
  // to read on the same thread.
  void type(const std::string& text) {
    EXPECT_EQ(write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    // The -1 makes a second call harmless. EndOfInputAtTheQuestion closes the input itself and the
    // destructor does so again; by then the number could belong to another descriptor.
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  int savedIn_ = -1, savedErr_ = -1, writer_ = -1;
};

class ConnectFlow : public ::testing::Test {
 protected:
  // The relay has to run before the agent, which is started against it; the code comes from the
  // agent's own output.
  void SetUp() override {
    ASSERT_TRUE(testsupport::makeKeys(dir_, {"operator", "relay_host"}));
    relay_ = testsupport::startRelay(dir_, {"-totp-questions", "0"});
    agent_ = testsupport::startAgent(dir_, *relay_);
    code_ = agent_->field("code");
    // Registration is asynchronous: wait until the relay lists the agent.
    for (int i = 0; i < 100; ++i) {
      auto sessions = login()->List();
      if (sessions && !sessions->empty()) break;
      usleep(50000);
    }
  }

  std::shared_ptr<master::Client> login() {
    auto c =
        master::Client::Login(base::Context::background(), testsupport::relayConfig(dir_, *relay_));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }

  // The relay holds no agent channel any more once the link is closed.
  bool linkClosed() {
    // Polls 100 times, 50 ms apart, so for about 5 seconds: the relay is a separate process and
    // its count drops with a delay.
    for (int i = 0; i < 100; ++i) {
      if (testsupport::relayControl(static_cast<uint16_t>(relay_->intField("control")), "pipes") ==
          "ok 0") {
        return true;
      }
      usleep(50000);
    }
    return false;
  }

  // Members are destroyed in reverse order, so the agent goes before the relay and the directory
  // both were started with goes last.
  TempDir dir_;
  std::unique_ptr<Child> relay_, agent_;
  std::string code_;
};

TEST_F(ConnectFlow, PickedCodeNeedsConfirmation) {
  // "y" confirms but "yes" does not, while " ja " shows that blanks and letter case are ignored.
  // The empty answer still sends a line feed, so it counts as a refusal and not as end of input.
  struct Case {
    std::string answer;
    bool confirms;
  } cases[] = {
      {"J", true},    {"Ja", true}, {"JA", true}, {"y", true},    {"Y", true},
      {"yes", false}, {"n", false}, {"", false},  {" ja ", true},
  };
  for (const auto& c : cases) {
    auto client = login();
    ASSERT_TRUE(client);
    bool ran = false;
    cmd::RunOutcome out;
    {
      ConsoleRedirect console(dir_ / "stderr");
      console.type(c.answer + "\n");
      out = cmd::connect(client, code_, false, [&](master::Link& link) -> cmd::RunOutcome {
        ran = true;
        EXPECT_EQ(link.Code(), code_);
        EXPECT_TRUE(link.Inner());
        // Status 7 differs from the 0 of a refusal, so the check below proves that the action's
        // own outcome came back.
        return {7, base::Error()};
      });
    }
    EXPECT_EQ(testsupport::readFileText(dir_ / "stderr"),
              "Steht auf dem Zielbildschirm genau der Code " + code_ + "? [j/N] ")
        << c.answer;
    EXPECT_EQ(ran, c.confirms) << c.answer;
    if (c.confirms) {
      EXPECT_EQ(out.status, 7) << c.answer;
      EXPECT_FALSE(out.err) << out.err.message();
    } else {
      EXPECT_EQ(out.status, 0);
      EXPECT_EQ(out.err.message(), "abgebrochen") << c.answer;
    }
    EXPECT_TRUE(linkClosed()) << c.answer;
  }
}

TEST_F(ConnectFlow, EndOfInputAtTheQuestion) {
  auto client = login();
  ASSERT_TRUE(client);
  bool ran = false;
  cmd::RunOutcome out;
  {
    ConsoleRedirect console(dir_ / "stderr");
    // Closed without a single byte, so the prompt meets end of input and connect returns that
    // error instead of "abgebrochen".
    console.closeInput();
    out = cmd::connect(client, code_, false, [&](master::Link&) -> cmd::RunOutcome {
      ran = true;
      return {};
    });
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(base::is(out.err, cmd::ErrEndOfInput)) << out.err.message();
  EXPECT_TRUE(linkClosed());
}

TEST_F(ConnectFlow, TypedCodeIsReportedAndFailuresPassThrough) {
  auto client = login();
  ASSERT_TRUE(client);
  cmd::RunOutcome out;
  {
    ConsoleRedirect console(dir_ / "stderr");
    // With true there is no question: nothing is typed here, and the file must hold just the
    // report line.
    out = cmd::connect(client, code_, true, [&](master::Link&) -> cmd::RunOutcome {
      return {0, base::Error::New("action failed")};
    });
  }
  EXPECT_EQ(testsupport::readFileText(dir_ / "stderr"),
            "Code " + code_ + " durch den Agent-Schlüssel bestätigt.\n");
  EXPECT_EQ(out.err.message(), "action failed");
  EXPECT_TRUE(linkClosed());
}

}  // namespace
