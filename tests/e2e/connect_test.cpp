// "master connect" against the stand-in relay and agent: the code check, remote commands and
// their exit status, the interactive shell on a pseudo-terminal (raw mode, resizing,
// surviving a dropped relay connection), the link giving up, and the console modes restored
// afterwards.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include <fmt/format.h>

#include "support/hostile_peer.h"
#include "support/pty.h"
#include "support/standins.h"

namespace {

using testsupport::PtyProcess;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string withoutDash(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

const std::string kConfirmed = " durch den Agent-Schlüssel bestätigt.\n";

class Connect : public testsupport::StandIns {
 protected:
  // Runs master on a pseudo-terminal inside a shell that records the terminal modes before
  // and after and prints master's exit status as "exit=N".
  std::unique_ptr<PtyProcess> onTerminal(const std::vector<std::string>& args,
                                         std::map<std::string, std::optional<std::string>> env = {},
                                         const std::string& stdinRedirect = "",
                                         unsigned short cols = 80, unsigned short rows = 24) {
    std::vector<std::string> shArgs = {
        "-c",
        "stty -g >\"$MODES.before\"; " + stdinRedirect +
            " \"$0\" \"$@\"; s=$?; stty -g >\"$MODES.after\"; echo \"exit=$s\"",
        testsupport::kBinDir + "/master"};
    for (const auto& a : masterArgs(args)) shArgs.push_back(a);
    auto e = masterEnv();
    e["MODES"] = dir_ / "modes";
    for (auto& [k, v] : env) e[k] = v;
    return std::make_unique<PtyProcess>("/bin/sh", shArgs, e, cols, rows);
  }

  void expectModesRestored() {
    std::string before = testsupport::readFileText(dir_ / "modes.before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(testsupport::readFileText(dir_ / "modes.after"), before);
  }

  // Types `line` until `needle` shows up: a remote shell may drop what was typed while it was
  // busy (after an interrupt, or before a new shell runs).
  static bool typeUntil(PtyProcess& p, const std::string& line, const std::string& needle) {
    for (int i = 0; i < 40; ++i) {
      p.type(line);
      if (p.waitFor(needle, std::chrono::milliseconds(500))) return true;
    }
    return false;
  }

  // Logs in on the terminal and waits until the shell on the agent answers.
  void loginAndAwaitShell(PtyProcess& p, const std::string& code) {
    ASSERT_TRUE(p.waitFor("TOTP-Code: ")) << p.output();
    p.type("123456\r");
    ASSERT_TRUE(p.waitFor("Code " + code + " durch den Agent-Schlüssel bestätigt.")) << p.output();
    p.type("echo ready-$((40+2))\r");
    ASSERT_TRUE(p.waitFor("ready-42")) << p.output();
  }
};

TEST_F(Connect, RemoteCommandWithEveryCodeForm) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  for (const std::string& form :
       {code, lower(code), withoutDash(lower(code)), "  " + lower(code).replace(4, 1, " ") + " "}) {
    auto r = master({"connect", form, "echo hi; exit 3"}, "123456\n");
    EXPECT_EQ(r.status, 3) << form << "\n" << r.err;
    EXPECT_EQ(r.out, "hi\n") << form;
    EXPECT_TRUE(r.err.ends_with("TOTP-Code: Code " + code + kConfirmed)) << r.err;
  }
  // The words after the code form one command line, joined by blanks.
  auto joined = master({"connect", code, "echo", "one", "two"}, "123456\n");
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(joined.out, "one two\n");
}

TEST_F(Connect, ExitBySignalAndStandardStreams) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  struct Case {
    std::string command;
    int status;
    std::string out, err;
  } cases[] = {
      {"kill -TERM $$", 128 + 15, "", ""},
      {"kill -KILL $$", 128 + 9, "", ""},
      {"echo to-err >&2; exit 0", 0, "", "to-err\n"},
      // Without a console no terminal is requested.
      {"tty", 1, "not a tty\n", ""},
      // The console's input after the one-time code reaches the command; its end is EOF.
      {"cat; echo end", 0, "line one\nline two\nend\n", ""},
  };
  for (const auto& c : cases) {
    auto r = master({"connect", code, c.command}, "123456\nline one\nline two\n");
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_TRUE(r.err.ends_with(kConfirmed + c.err)) << c.command << "\n" << r.err;
  }
}

TEST_F(Connect, ShellWithoutTerminalReadsInput) {
  auto agent = startAgent();
  auto r = master({"connect", agent->field("code")}, "123456\necho $((6*7))\nexit 7\n");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\r\nVerbindung beendet nach \\d+s\\.\n$")))
      << r.err;
}

TEST_F(Connect, RefusedAndInvalidCodes) {
  auto agent = startAgent();
  auto other = startAgent();
  const std::string code = agent->field("code");
  auto expectFailure = [&](const std::vector<std::string>& args, const std::string& message) {
    auto r = master(args, "123456\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("Fehler: " + message + "\n")) << r.err;
    EXPECT_EQ(r.err.find("bestätigt"), std::string::npos) << r.err;
  };
  expectFailure({"connect", "K7QM-42XU", "true"}, "invalid short code");
  // A well-formed code that no agent has.
  expectFailure({"connect", code == "K7QM-42XP" ? "ABCD-EFGH" : "K7QM-42XP", "true"},
                "unknown session");
  ASSERT_EQ(control("busy 1"), "ok");
  expectFailure({"connect", code, "true"}, "session busy");

  // The relay hands over another agent: its key derives another code, nothing runs.
  ASSERT_EQ(control("wrong-agent on"), "ok");
  const std::string typed = withoutDash(lower(code));
  expectFailure({"connect", typed, "echo ran"},
                "WARNUNG: Der Agent-Schlüssel ergibt Code " + other->field("code") + " statt " +
                    typed +
                    ". Verbindung abgebrochen – das Relay hat möglicherweise auf einen anderen "
                    "Rechner umgeleitet");
  ASSERT_EQ(control("wrong-agent off"), "ok");
  EXPECT_EQ(control("pipes"), "ok 0");
}

// Texts from the relay are printed without what a terminal would act on: the refusal of the
// connect channel on the "Fehler:" line, and the link's retry status line on the terminal.
TEST_F(Connect, RelayTextsReachTheConsoleCleaned) {
  const std::string hostile =
      "evil\x1b]0;owned\x07 text\x1b[2J\xc2\x9b"
      "31m\x9b"
      "1m end";
  const std::string cleaned =
      "evil]0;owned text[2J31m\xef\xbf\xbd"
      "1m end";
  std::string hex;
  for (unsigned char c : hostile) hex += fmt::format("{:02x}", c);

  ASSERT_EQ(control("refuse-connect " + hex), "ok");
  auto r = master({"connect", "K7QM-42XP", "true"}, "123456\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("Fehler: " + cleaned + "\n")) << r.err;
  EXPECT_EQ(testsupport::terminalControls(r.err), "") << r.err;

  ASSERT_EQ(control("refuse-connect off"), "ok");
  auto agent = startAgent();
  const std::string code = agent->field("code");
  auto p = onTerminal({"connect", code});
  loginAndAwaitShell(*p, code);
  ASSERT_EQ(control("refuse-connect " + hex), "ok");
  ASSERT_EQ(control("drop"), "ok");
  ASSERT_TRUE(p->waitFor("Neuer Versuch in ")) << p->output();
  // The terminal may be in its normal mode again, which adds a carriage return.
  ASSERT_TRUE(p->waitFor(cleaned + ")\r")) << p->output();
  std::string out = p->output();
  std::string line = out.substr(out.find("Neuer Versuch in "));
  line = line.substr(0, line.find('\r'));
  EXPECT_EQ(testsupport::terminalControls(line), "") << line;
  EXPECT_TRUE(std::regex_match(line, std::regex("Neuer Versuch in \\d+s \\((.*)\\)"))) << line;
  EXPECT_EQ(out.find("\x1b]0;owned"), std::string::npos);
}

TEST_F(Connect, CommandInterruptedByLostConnection) {
  auto agent = startAgent();
  // Standard input is a pipe, so no terminal is requested; the command is not started again.
  auto p =
      onTerminal({"connect", agent->field("code"), "echo started; sleep 60"}, {}, "echo 123456 |");
  ASSERT_TRUE(p->waitFor("started")) << p->output();
  ASSERT_EQ(control("drop"), "ok");
  ASSERT_TRUE(p->waitFor("Fehler: Verbindung unterbrochen")) << p->output();
  ASSERT_TRUE(p->waitFor("exit=1")) << p->output();
  EXPECT_EQ(p->output().find("startet eine neue"), std::string::npos);
  expectModesRestored();
}

TEST_F(Connect, InteractiveShellSurvivesDroppedRelay) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  auto p = onTerminal({"connect", code}, {{"TERM", "xterm-test"}});
  loginAndAwaitShell(*p, code);

  // The terminal request carries TERM and the window size; a resize follows.
  p->type("echo T=$TERM S=$(stty size)\r");
  EXPECT_TRUE(p->waitFor("T=xterm-test S=24 80")) << p->output();
  p->resize(100, 30);
  EXPECT_TRUE(typeUntil(*p, "stty size\r", "30 100")) << p->output();

  // Ctrl+C reaches the remote side as the byte 0x03 and leaves master running.
  p->type(
      "stty -isig -icanon; echo reading; dd bs=1 count=1 2>/dev/null | od -An -tx1; "
      "stty sane\r");
  ASSERT_TRUE(p->waitFor("reading\r\n")) << p->output();
  p->type("\x03");
  EXPECT_TRUE(p->waitFor(" 03\r\n")) << p->output();
  EXPECT_TRUE(typeUntil(*p, "echo alive-$((1+1))\r", "alive-2")) << p->output();

  ASSERT_EQ(control("drop"), "ok");
  ASSERT_TRUE(p->waitFor("Wieder verbunden.")) << p->output();
  std::string out = p->output();
  // Written when the terminal is back in its normal mode, which may add a carriage return.
  EXPECT_NE(out.find("] Die Shell auf dem Zielsystem wurde dabei beendet – nach dem "
                     "Wiederverbinden startet eine neue.\r"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\r\n\\[\\d\\d:\\d\\d:\\d\\d\\] Verbindung zum "
                                                "Agent unterbrochen – verbinde neu …\r")))
      << out;

  // A new shell on the new connection.
  ASSERT_TRUE(typeUntil(*p, "echo again-$((2+3))\r", "again-5")) << p->output();
  p->type("exit 5\r");
  ASSERT_TRUE(p->waitFor("\r\nVerbindung beendet nach ")) << p->output();
  ASSERT_TRUE(p->waitFor("exit=5")) << p->output();
  ASSERT_EQ(p->wait(), 0);
  expectModesRestored();
}

TEST_F(Connect, InteractiveShellEndsWhenTheLinkGivesUp) {
  struct Case {
    std::string control;
    std::string reason;
  } cases[] = {
      {"forget",
       "Wiederanmeldung ohne TOTP nicht möglich (Relay neu gestartet?) – bitte Master neu "
       "starten"},
      {"busy-for 60", "die Sitzung wurde von einem anderen Master übernommen"},
  };
  auto agent = startAgent();
  const std::string code = agent->field("code");
  for (const auto& c : cases) {
    auto p = onTerminal({"connect", code});
    loginAndAwaitShell(*p, code);
    ASSERT_EQ(control(c.control), "ok");
    ASSERT_EQ(control("drop"), "ok");
    ASSERT_TRUE(p->waitFor("Fehler: Verbindung zum Agent " + code + " beendet: " + c.reason))
        << p->output();
    ASSERT_TRUE(p->waitFor("exit=1")) << p->output();
    EXPECT_EQ(p->output().find("Verbindung beendet nach"), std::string::npos) << p->output();
    expectModesRestored();
    ASSERT_EQ(control("busy-for 0"), "ok");
  }
}

TEST_F(Connect, UnknownWindowSizeStartsAt80By24) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  // A terminal that reports no size, and TERM unset.
  auto p = onTerminal({"connect", code}, {{"TERM", std::nullopt}}, "", 0, 0);
  loginAndAwaitShell(*p, code);
  p->type("echo T=$TERM S=$(stty size)\r");
  EXPECT_TRUE(p->waitFor("T=xterm-256color S=24 80")) << p->output();
  // The first size that can be read is sent.
  p->resize(90, 20);
  EXPECT_TRUE(typeUntil(*p, "stty size\r", "20 90")) << p->output();
  p->type("exit\r");
  ASSERT_TRUE(p->waitFor("exit=0")) << p->output();
  expectModesRestored();
}

TEST_F(Connect, CommandOnTerminalGetsATerminal) {
  auto agent = startAgent();
  auto p = onTerminal({"connect", agent->field("code"), "tty; exit 4"});
  ASSERT_TRUE(p->waitFor("TOTP-Code: ")) << p->output();
  p->type("123456\r");
  ASSERT_TRUE(p->waitFor("/dev/pts/")) << p->output();
  ASSERT_TRUE(p->waitFor("exit=4")) << p->output();
  EXPECT_EQ(p->output().find("Verbindung beendet"), std::string::npos) << p->output();
  expectModesRestored();
}

}  // namespace

// OpenSSH's sshd as the agent's SSH server behind the stand-in relay: the stand-in agent only
// registers and hands each connection to "sshd -i".
class ConnectToSshd : public Connect {
 protected:
  void SetUp() override {
    Connect::SetUp();
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
    keygen("sshd_host");
    testsupport::writeFileText(dir_ / "authorized_keys",
                               testsupport::readFileText(dir_ / "operator.pub"));
    testsupport::writeFileText(dir_ / "sshd_config",
                               "AuthorizedKeysFile " + (dir_ / "authorized_keys") +
                                   "\nStrictModes no\nUsePAM no\nPidFile none\nLogLevel ERROR\n"
                                   "PermitRootLogin prohibit-password\nHostKey " +
                                   (dir_ / "sshd_host") + "\n");
    // The inner login uses the configured user name, so sshd must know it.
    writeConfig(dir_ / "master.json", testsupport::readFileText(dir_ / "relay_host.pub"),
                currentUser());
    agent_ = startAgent(
        {"-hostkey", dir_ / "sshd_host", "-inetd",
         "/usr/sbin/sshd -i -f " + (dir_ / "sshd_config") + " -E " + (dir_ / "sshd.log")});
  }

  static std::string currentUser() {
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
  }

  std::unique_ptr<testsupport::Child> agent_;
};

TEST_F(ConnectToSshd, CommandsAndSignals) {
  const std::string code = agent_->field("code");
  struct Case {
    std::string command;
    int status;
    std::string out;
  } cases[] = {
      {"echo hi; exit 3", 3, "hi\n"},
      {"kill -TERM $$", 128 + 15, ""},
      {"read line; echo got $line", 0, "got from-console\n"},
  };
  for (const auto& c : cases) {
    auto r = master({"connect", lower(code), c.command}, "123456\nfrom-console\n");
    EXPECT_EQ(r.status, c.status) << c.command << "\n"
                                  << r.err << testsupport::readFileText(dir_ / "sshd.log");
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_TRUE(r.err.ends_with("Code " + code + kConfirmed)) << r.err;
  }
}

TEST_F(ConnectToSshd, InteractiveShell) {
  const std::string code = agent_->field("code");
  auto p = onTerminal({"connect", code}, {{"TERM", "xterm-test"}});
  loginAndAwaitShell(*p, code);
  p->type("echo T=$TERM S=$(stty size)\r");
  EXPECT_TRUE(p->waitFor("T=xterm-test S=24 80")) << p->output();
  p->resize(120, 40);
  EXPECT_TRUE(typeUntil(*p, "stty size\r", "40 120")) << p->output();
  p->type("exit 6\r");
  ASSERT_TRUE(p->waitFor("Verbindung beendet nach ")) << p->output();
  ASSERT_TRUE(p->waitFor("exit=6")) << p->output();
  expectModesRestored();
}
