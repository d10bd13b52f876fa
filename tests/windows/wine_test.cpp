// The Windows build (master.exe) under wine against the stand-in relay and agent on loopback:
// version, init into the AppData folder, the relay commands over TCP and ws://, a remote
// command with its output and exit status, and the login failures. Standard input is a pipe
// here, so these runs take the non-console paths; wine_console_test.cpp runs master.exe on a
// pseudo-terminal, where wine gives it a console.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "windows/wine_fixture.h"

namespace {

using testsupport::readFileText;
using testsupport::winPath;

const std::string kConfirmed = " durch den Agent-Schlüssel bestätigt.\n";

class Wine : public testsupport::WineStandIns {
 protected:
  // list, invite, invites and revoke, each a separate login with the one-time code.
  void relayCommands() {
    auto empty = exe({"list"}, "123456\n");
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "Keine wartenden Sitzungen.\n");
    EXPECT_EQ(empty.err, "Verbinde mit " + relayAddr_ + " \u2026\nTOTP-Code: ");

    auto agent = startAgent({"-hostname", "pc-01", "-os", "windows", "-arch", "amd64"});
    auto listed = exe({"list"}, "123456\n");
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(std::regex_search(
        listed.out, std::regex("\n  1   " + agent->field("code") + "  pc-01 +windows/amd64 ")))
        << listed.out;

    auto created = exe({"invite", "-ttl", "2h", "-note", "Kunde Müller"}, "123456\n");
    ASSERT_EQ(created.status, 0) << created.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(created.out, m, std::regex("\n  Einladung (\\S+) \u2013 ")))
        << created.out;
    const std::string code = m[1];

    auto invites = exe({"invites"}, "123456\n");
    ASSERT_EQ(invites.status, 0) << invites.err;
    EXPECT_NE(invites.out.find("  " + code), std::string::npos) << invites.out;
    EXPECT_NE(invites.out.find("Kunde Müller"), std::string::npos) << invites.out;

    auto revoked = exe({"revoke", code}, "123456\n");
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(revoked.out, "Einladung widerrufen, 0 Agent(s) getrennt.\n");
    auto none = exe({"invites"}, "123456\n");
    EXPECT_EQ(none.out, "Keine offenen Einladungen.\n") << none.err;
  }
};

class WineOverWebSocket : public Wine {
 protected:
  void SetUp() override {
    overWebSocket_ = true;
    Wine::SetUp();
  }
};

TEST_F(Wine, VersionMatchesTheLinuxBuild) {
  auto win = exe({"-version"}, "", "");
  auto linux = master({"-version"}, "");
  EXPECT_EQ(win.status, 0) << win.err;
  EXPECT_TRUE(std::regex_match(win.out, std::regex("[0-9a-f]{7}\n|unknown\n"))) << win.out;
  EXPECT_EQ(win.out, linux.out);
  EXPECT_EQ(win.err, "");
}

TEST_F(Wine, InitWritesIntoAppDataAndCommandsFindItThere) {
  const std::string file =
      testsupport::WinePrefix::shared().roamingAppData() + "/corvane/master.json";
  std::remove(file.c_str());
  auto r = exe({"init", "-relay", relayAddr_, "-relay-key", readFileText(dir_ / "relay_host.pub"),
                "-key", winPath(dir_ / "operator"), "-user", "tech"},
               "", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(
          R"(Konfiguration geschrieben: C:\\users\\[^\\]+\\AppData\\Roaming\\corvane\\master\.json\n)")))
      << r.out;
  const std::string written = readFileText(file);
  EXPECT_NE(written.find("\"relay\": \"" + relayAddr_ + "\""), std::string::npos) << written;
  // The key path keeps its backslashes (escaped in JSON).
  EXPECT_NE(written.find("\"identity_file\": \"Z:\\\\"), std::string::npos) << written;

  // Without -config the commands read the same file.
  auto list = exe({"list"}, "123456\n", "");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Keine wartenden Sitzungen.\n");
  std::remove(file.c_str());
}

TEST_F(Wine, PathsOutsideTheAnsiCodePage) {
  // A configuration and key under a folder whose name no ANSI code page holds in full.
  const std::string folder = dir_ / "J\xC3\xBCrgen \xE5\xBC\xA0";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(std::system(("cp '" + dir_ / "operator" + "' '" + folder + "/key'").c_str()), 0);
  const std::string config = winPath(folder + "/sub/master.json");
  auto init = exe({"init", "-relay", relayAddr_, "-relay-key",
                   readFileText(dir_ / "relay_host.pub"), "-key", winPath(folder + "/key")},
                  "", config);
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "Konfiguration geschrieben: " + config + "\n");
  EXPECT_NE(readFileText(folder + "/sub/master.json").find("J\xC3\xBCrgen \xE5\xBC\xA0\\\\key"),
            std::string::npos);
  auto list = exe({"list"}, "123456\n", config);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Keine wartenden Sitzungen.\n");
}

TEST_F(Wine, RelayCommandsOverTcp) { relayCommands(); }

TEST_F(WineOverWebSocket, RelayCommands) { relayCommands(); }

TEST_F(Wine, ConnectRunsACommand) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  struct Case {
    std::string command, input;
    int status;
    std::string out, err;
  } cases[] = {
      // Output byte for byte: no "\r\n" from the C runtime's text mode.
      {"printf 'a\\nb\\n'; exit 3", "", 3, "a\nb\n", ""},
      {"echo to-err >&2", "", 0, "", "to-err\n"},
      // Input after the one-time code reaches the command; its end is EOF.
      {"cat; echo end", "line one\nline two\n", 0, "line one\nline two\nend\n", ""},
  };
  for (const auto& c : cases) {
    auto r = exe({"connect", code, c.command}, "123456\n" + c.input);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_TRUE(r.err.ends_with("TOTP-Code: Code " + code + kConfirmed + c.err))
        << c.command << "\n"
        << r.err;
  }
}

TEST_F(Wine, LoginFailures) {
  auto wrongCode = exe({"list"}, "000000\n");
  EXPECT_EQ(wrongCode.status, 1);
  EXPECT_NE(wrongCode.err.find("Fehler: ssh: handshake failed: "), std::string::npos)
      << wrongCode.err;
  EXPECT_NE(wrongCode.err.find("unable to authenticate"), std::string::npos) << wrongCode.err;

  auto other = exe({"init", "-force", "-relay", relayAddr_, "-relay-key",
                    readFileText(dir_ / "other_host.pub"), "-key", winPath(dir_ / "operator")},
                   "", winPath(dir_ / "other.json"));
  ASSERT_EQ(other.status, 0) << other.err;
  auto wrongKey = exe({"list"}, "123456\n", winPath(dir_ / "other.json"));
  EXPECT_EQ(wrongKey.status, 1);
  EXPECT_NE(wrongKey.err.find("relay host key does not match the pinned key"), std::string::npos)
      << wrongKey.err;
  EXPECT_EQ(wrongKey.err.find("TOTP-Code"), std::string::npos) << wrongKey.err;
}

TEST(WineBuild, ResizeWatcherSendsEachNewSizeOnce) {
  const std::string check = std::filesystem::path(testsupport::kWindowsExe).parent_path() /
                            "checks/resize_watch_check.exe";
  auto r = testsupport::runWine(check, {}, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" cases, 0 failed"), std::string::npos) << r.out;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new testsupport::WineEnvironment);
  return RUN_ALL_TESTS();
}
