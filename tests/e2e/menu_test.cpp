// The interactive console (master without a command) against the stand-in relay and agents,
// with every answer typed on standard input.
#include <gtest/gtest.h>

#include <regex>

#include "support/standins.h"
#include "support/tcp_echo.h"

namespace {

using testsupport::ProcessResult;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const std::string kMenuQuestion =
    "Nummer oder Code (Enter = neu laden, e = Einladung erzeugen, q = beenden): ";
const std::string kModeQuestion =
    "Enter = Shell, f = für lokale Tools freigeben (ssh, Claude Code), r = Remotedesktop, d = "
    "Dateien (WinSCP): ";

class Menu : public testsupport::StandIns {
 protected:
  // The menu run with `answers` after the one-time code.
  ProcessResult menu(const std::string& answers) { return master({}, "123456\n" + answers); }

  // The code in row `row` of the last table printed on standard output.
  static std::string rowCode(const std::string& out, int row) {
    std::smatch m;
    std::string last;
    std::string rest = out;
    const std::regex line("\n  " + std::to_string(row) + " +(\\S+) ");
    while (std::regex_search(rest, m, line)) {
      last = m[1];
      rest = m.suffix();
    }
    return last;
  }
};

TEST_F(Menu, ReloadInviteAndQuit) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  // Enter reloads; E and e invite (the second with a lifetime the relay never sees, so it
  // fails); after each comes the question to wait, then the list again; q quits.
  auto r = menu("\nE\n2h\n3\nKunde A\n\ne\nnonsense\n\nq\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, code), 4u) << r.out;
  EXPECT_EQ(count(r.err, kMenuQuestion), 4u) << r.err;
  EXPECT_EQ(count(r.err, "Enter, sobald der Agent läuft … "), 2u) << r.err;
  EXPECT_NE(r.out.find("Einladung "), std::string::npos) << r.out;
  EXPECT_EQ(count(r.err, "Fehler: "), 1u) << r.err;
  // The failed invitation is reported before the question to wait.
  EXPECT_LT(r.err.find("Fehler: "), r.err.rfind("Enter, sobald der Agent läuft … ")) << r.err;
  auto invites = master({"invites"}, "123456\n");
  EXPECT_NE(invites.out.find("Kunde A"), std::string::npos) << invites.out;
}

TEST_F(Menu, RowNumbersAndCodes) {
  std::vector<std::unique_ptr<testsupport::Child>> agents;
  for (int i = 0; i < 3; ++i)
    agents.push_back(startAgent({"-hostname", "host" + std::to_string(i)}));

  // Out of range or not a row: asked again. +2 picks row 2, which must then be confirmed;
  // declining ends the menu.
  auto declined = menu("0\n4\n-1\n12345678\n+2\nn\n");
  EXPECT_EQ(declined.status, 1) << declined.err;
  EXPECT_EQ(count(declined.err, "Ungültige Nummer.\n"), 4u) << declined.err;
  const std::string second = rowCode(declined.out, 2);
  ASSERT_FALSE(second.empty()) << declined.out;
  EXPECT_NE(declined.err.find("Steht auf dem Zielbildschirm genau der Code " + second + "? [j/N] "),
            std::string::npos)
      << declined.err;
  EXPECT_TRUE(declined.err.ends_with("Fehler: abgebrochen\n")) << declined.err;

  // 02 is row 2 as well; confirmed, a bare Enter at the action question opens a shell that
  // runs what follows on the input.
  auto picked = menu("02\nj\n\necho on-$(hostname -s 2>/dev/null || echo x) picked; exit 4\n");
  EXPECT_EQ(picked.status, 4) << picked.err;
  EXPECT_NE(picked.out.find(" picked\n"), std::string::npos) << picked.out;
  EXPECT_NE(picked.err.find(kModeQuestion), std::string::npos) << picked.err;

  // A typed code is confirmed by the agent's key and not asked about.
  const std::string code = agents[0]->field("code");
  auto typed = menu(code.substr(0, 4) + " " + code.substr(5) + "\nshell\nexit 6\n");
  EXPECT_EQ(typed.status, 6) << typed.err;
  EXPECT_NE(typed.err.find("durch den Agent-Schlüssel bestätigt."), std::string::npos) << typed.err;
  EXPECT_EQ(typed.err.find("[j/N]"), std::string::npos) << typed.err;
}

TEST_F(Menu, AnswersThatEndTheMenuWithAnError) {
  auto agent = startAgent();
  struct Case {
    std::string answers, error;
  } cases[] = {
      // A capital Q is a code, and not a valid one.
      {"Q\n", "Fehler: invalid short code\n"},
      // A well-formed code of no connected agent: the relay's refusal.
      {"1234-5678\n", "Fehler: unknown session\n"},
      // The end of input at the menu's question.
      {"", "Fehler: EOF\n"},
  };
  for (const auto& c : cases) {
    auto r = menu(c.answers);
    EXPECT_EQ(r.status, 1) << c.answers << r.err;
    EXPECT_TRUE(r.err.ends_with(c.error)) << c.answers << r.err;
    EXPECT_EQ(r.err.find("Ungültige Nummer."), std::string::npos) << r.err;
  }
}

TEST_F(Menu, ActionChooserTakesEitherCase) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  // The configuration's download base points at a closed loopback port, so the file browser
  // fails at its download without any traffic leaving the machine.
  int probe = testsupport::listenLoopback(0);
  const uint16_t closedPort = testsupport::boundPort(probe);
  close(probe);
  setDownloadBase("http://127.0.0.1:" + std::to_string(closedPort));
  std::map<std::string, std::optional<std::string>> env = {{"LOCALAPPDATA", dir_ / "appdata"}};

  auto files = master({}, "123456\n" + code + "\nD\n", "", env);
  EXPECT_EQ(files.status, 1) << files.err;
  EXPECT_NE(
      files.err.find("Lade WinSCP (einmalig) von http://127.0.0.1:" + std::to_string(closedPort) +
                     "/files/tools/WinSCP-6.5.7-Portable.zip …\n"),
      std::string::npos)
      << files.err;
  EXPECT_NE(files.err.find("Fehler: WinSCP: "), std::string::npos) << files.err;

  auto desktop = master({}, "123456\n" + code + "\nR\n");
  EXPECT_EQ(desktop.status, 1) << desktop.err;
  EXPECT_NE(desktop.err.find("Fehler: Remotedesktop auf dem Zielsystem nicht erreichbar: "),
            std::string::npos)
      << desktop.err;

  // The menu's share always listens on the default address; ending the input ends it.
  int free2200 = testsupport::listenLoopback(2200);
  if (free2200 >= 0) {
    close(free2200);
    auto share = master({}, "123456\n" + code + "\nF\n");
    EXPECT_EQ(share.status, 0) << share.err;
    EXPECT_NE(share.err.find(" freigegeben auf 127.0.0.1:2200. Verbinden mit:"), std::string::npos)
        << share.err;
    EXPECT_TRUE(share.err.ends_with("Freigabe beendet.\n")) << share.err;
  }

  auto shell = master({}, "123456\n" + code + "\nx\necho via-shell\n");
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_NE(shell.out.find("via-shell\n"), std::string::npos) << shell.out;
}

}  // namespace
