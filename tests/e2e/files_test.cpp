// The file browser through the interactive menu ("d"), with a stand-in for WinSCP that checks
// the host key it is given, logs in with the one-time password and moves files over SFTP.
// Runs the test build of master, which trusts the stand-in's digests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/background.h"
#include "support/standins.h"
#include "support/tcp_echo.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;

const std::string kStandinMaster = testsupport::kBinDir + "/master_standin";
const std::string kStandinProgram =
    std::string(MASTER_SOURCE_DIR) + "/tests/fixtures/standin-winscp/WinSCP.exe";

class FileBrowser : public testsupport::StandIns {
 protected:
  void SetUp() override {
    StandIns::SetUp();
    // Nothing listens there: a test that unexpectedly downloads fails at once, on loopback.
    setDownloadBase("http://127.0.0.1:1");
    installDir_ = dir_ / "appdata/Programs/corvane/winscp";
    std::filesystem::create_directories(installDir_);
    std::filesystem::copy_file(kStandinProgram, installDir_ + "/WinSCP.exe");
    chmod((installDir_ + "/WinSCP.exe").c_str(), 0755);
  }

  // The menu with the file browser chosen for `code`; returns once the browser's banner is
  // shown (or the run ended).
  std::unique_ptr<BackgroundProcess> startBrowser(
      const std::string& code, std::map<std::string, std::optional<std::string>> extraEnv) {
    auto env = masterEnv();
    env["LOCALAPPDATA"] = dir_ / "appdata";
    for (auto& [k, v] : extraEnv) env[k] = v;
    const std::string name = "files" + std::to_string(runs_++);
    auto p = std::make_unique<BackgroundProcess>(kStandinMaster, masterArgs({}), env,
                                                 dir_ / (name + ".out"), dir_ / (name + ".err"));
    p->type("123456\n" + code + "\nd\n");
    p->waitForErr("beendet den Zugang.\n");
    return p;
  }

  std::string installDir_;
  int runs_ = 0;
};

TEST_F(FileBrowser, BrowsesAndTransfersWithTheOneTimePassword) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  std::string data(2 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  testsupport::writeFileText(dir_ / "up.bin", data);
  testsupport::writeFileText(dir_ / "batch", "put " + (dir_ / "up.bin") + " " +
                                                 (dir_ / "remote.bin") + "\nget " +
                                                 (dir_ / "remote.bin") + " " + (dir_ / "down.bin") +
                                                 "\nls " + dir_.path() + "\n");
  auto p = startBrowser(
      code, {{"STANDIN_WINSCP_LOG", dir_ / "winscp.log"}, {"STANDIN_SFTP_BATCH", dir_ / "batch"}});
  // The stand-in ends by itself after its batch, which ends the session.
  ASSERT_EQ(p->waitExit(), 0) << p->err();
  const std::string err = p->err();
  EXPECT_NE(err.find("\nDateibrowser (WinSCP) für " + code +
                     " geöffnet. Schließen von WinSCP, q + Enter oder Strg+C beendet den "
                     "Zugang.\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("Dateizugang beendet.\n")) << err;
  // The program was in place: no download; SFTP is a subsystem, so nothing is logged.
  EXPECT_EQ(err.find("Lade WinSCP"), std::string::npos) << err;
  EXPECT_EQ(err.find("Befehl:"), std::string::npos) << err;

  const std::string log = testsupport::readFileText(dir_ / "winscp.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("^arg sftp://master@127\\.0\\.0\\.1:\\d+\narg "
                                                "/hostkey=ssh-ed25519 255 [A-Za-z0-9+/]{43}\narg "
                                                "/ini=nul\n")))
      << log;
  EXPECT_NE(log.find("hostkey ok\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sftp status 0\n"), std::string::npos) << log;
  EXPECT_TRUE(testsupport::readFileText(dir_ / "down.bin") == data) << "sftp bytes differ";
}

TEST_F(FileBrowser, EachSessionHasItsOwnPortKeyAndPasswordAndQEndsTheProgram) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  std::vector<std::string> sessions;
  for (int i = 0; i < 2; ++i) {
    const std::string log = dir_ / ("winscp" + std::to_string(i) + ".log");
    auto p = startBrowser(code, {{"STANDIN_WINSCP_LOG", log}, {"STANDIN_WINSCP_STAY", "60"}});
    ASSERT_TRUE(p->waitForErr("beendet den Zugang.\n")) << p->err();
    for (int w = 0;
         w < 200 && testsupport::readFileText(log).find("hostkey ok\n") == std::string::npos; ++w) {
      std::this_thread::sleep_for(50ms);
    }
    std::smatch m;
    std::string text = testsupport::readFileText(log);
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("arg sftp://master@127\\.0\\.0\\.1:(\\d+)\narg (/hostkey=[^\n]+)\n")))
        << text;
    const std::string port = m[1];
    sessions.push_back(text);

    // A wrong password is refused, whatever the user name.
    testsupport::ProcessOptions listing;
    listing.input = "ls\n";
    for (const std::string user : {"master", "someone"}) {
      auto wrong = testsupport::runProcess(
          "/usr/bin/sshpass",
          {"-p", "00000000000000000000000000000000", "/usr/bin/sftp", "-o",
           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
           "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-P", port,
           user + "@127.0.0.1"},
          listing);
      EXPECT_NE(wrong.status, 0) << wrong.out << wrong.err;
    }

    // q ends the session and the program with it.
    p->type("q\n");
    ASSERT_EQ(p->waitExit(), 0) << p->err();
    EXPECT_TRUE(p->err().ends_with("Dateizugang beendet.\n")) << p->err();
    // The browser's listener is closed with it.
    EXPECT_FALSE(testsupport::sendAndReadAll(static_cast<uint16_t>(std::stoi(port)), ""))
        << "the browser's port still accepts connections";
  }
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0], sessions[1]);
  // Ports and host keys differ, and so did the passwords the stand-in was given.
  auto line = [](const std::string& text, const std::string& prefix) {
    size_t at = text.find(prefix);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_NE(line(sessions[0], "arg sftp://"), line(sessions[1], "arg sftp://"));
  EXPECT_NE(line(sessions[0], "arg /hostkey="), line(sessions[1], "arg /hostkey="));
  EXPECT_NE(line(sessions[0], "password "), line(sessions[1], "password "));
  EXPECT_TRUE(std::regex_search(sessions[0], std::regex("password [0-9a-f]{64}\n")));
}

// q and the end of console input end the program with the session; when the link ends, the
// error is returned and the program is left running.
TEST_F(FileBrowser, EachWayOutEndsTheProgramOrLeavesItAsItShould) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  struct Case {
    std::string name;
    std::function<void(BackgroundProcess&)> end;
    bool linkEnds;
  };
  const std::vector<Case> cases = {
      {"q", [](BackgroundProcess& p) { p.type("q\n"); }, false},
      {"end of console input", [](BackgroundProcess& p) { p.closeInput(); }, false},
      // Last: the agent's link cannot come back.
      {"link ends",
       [&](BackgroundProcess&) {
         ASSERT_EQ(control("forget"), "ok");
         ASSERT_EQ(control("drop"), "ok");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_ / ("winscp-" + std::to_string(runs_) + ".log");
    auto p = startBrowser(code, {{"STANDIN_WINSCP_LOG", log}, {"STANDIN_WINSCP_STAY", "60"}});
    std::smatch m;
    std::string text;
    for (int w = 0; w < 200; ++w) {
      text = testsupport::readFileText(log);
      if (std::regex_search(text, m, std::regex("pid (\\d+)\n"))) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(m.empty()) << text;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    c.end(*p);
    auto status = p->waitExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << p->err();
    if (c.linkEnds) {
      EXPECT_EQ(*status, 1);
      EXPECT_NE(p->err().find("Fehler: Verbindung zum Agent " + code + " beendet: "),
                std::string::npos)
          << p->err();
      EXPECT_EQ(p->err().find("Dateizugang beendet."), std::string::npos) << p->err();
      EXPECT_EQ(::kill(pid, 0), 0) << "the program was ended";
      ::kill(pid, SIGKILL);
      continue;
    }
    EXPECT_EQ(*status, 0) << p->err();
    EXPECT_TRUE(p->err().ends_with("Dateizugang beendet.\n")) << p->err();
    // Gone, or at most waiting to be reaped by whoever inherited it.
    bool gone = false;
    for (int w = 0; w < 200 && !gone; ++w) {
      const std::string state = testsupport::readFileText("/proc/" + m[1].str() + "/stat");
      gone = state.empty() || state.find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the program still runs";
  }
}

}  // namespace
