// master.exe under wine on a pseudo-terminal, typed at like a terminal window, against the
// stand-in relay and agent: the interactive shell (typed input, window size at start, Ctrl+C
// to the remote command, non-ASCII text both ways, exit status, terminal modes restored), Ctrl+C
// outside a session, the interactive menu, the share with OpenSSH's ssh, scp and sftp, the
// remote-desktop tunnel with a stand-in mstsc.exe and the file browser with a stand-in
// WinSCP.exe provisioned through the download path. The Windows stand-ins and master_standin.exe
// (the console with the stand-in archive's digests) come from the Windows build's target
// wine_standins, next to master.exe.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "base/event.h"
#include "support/http_test_server.h"
#include "support/tcp_echo.h"
#include "windows/wine_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFileText;
using testsupport::WineConsoleRun;
using testsupport::winPath;

const std::string kWindowsBuild = std::filesystem::path(MASTER_WINDOWS_EXE).parent_path();
const std::string kMenuQuestion =
    "Nummer oder Code (Enter = neu laden, e = Einladung erzeugen, q = beenden): ";
const std::string kModeQuestion =
    "Enter = Shell, f = für lokale Tools freigeben (ssh, Claude Code), r = Remotedesktop, d = "
    "Dateien (WinSCP): ";

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The exit status the shell around the program printed, or -1.
int exitStatus(WineConsoleRun& p) {
  if (!p.waitFor("exit=")) return -1;
  std::smatch m;
  const std::string out = p.output();
  if (!std::regex_search(out, m, std::regex("exit=(\\d+)"))) return -1;
  return std::stoi(m[1]);
}

class WineConsole : public testsupport::WineStandIns {
 protected:
  // Logs in on the console and waits until the shell on the agent answers.
  void loginAndAwaitShell(WineConsoleRun& p, const std::string& code) {
    ASSERT_TRUE(p.waitFor("TOTP-Code: ")) << p.output();
    p.type("123456\r");
    ASSERT_TRUE(p.waitFor("Code " + code + " durch den Agent-Schlüssel bestätigt.")) << p.output();
    ASSERT_TRUE(typeUntil(p, "echo ready-$((40+2))\r", "ready-42")) << p.output();
  }

  // Logs in to the menu and chooses `mode` for the agent with `code` typed as its code.
  void chooseInMenu(WineConsoleRun& p, const std::string& code, const std::string& mode) {
    ASSERT_TRUE(p.waitFor("TOTP-Code: ")) << p.output();
    p.type("123456\r");
    ASSERT_TRUE(p.waitFor(kMenuQuestion)) << p.output();
    p.type(code + "\r");
    ASSERT_TRUE(p.waitFor(kModeQuestion)) << p.output();
    p.type(mode + "\r");
  }

  // Adds the download base to the Windows configuration.
  void setWinDownloadBase(const std::string& base) {
    const std::string file = dir_ / "win.json";
    std::string config = readFileText(file);
    const size_t end = config.rfind("\n}");
    ASSERT_NE(end, std::string::npos) << config;
    config.insert(end, ",\n  \"download_url\": \"" + base + "\"");
    testsupport::writeFileText(file, config);
  }
};

TEST_F(WineConsole, InteractiveShell) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  auto p = onConsole({"connect", code}, {}, testsupport::kWindowsExe, 100, 30);
  loginAndAwaitShell(*p, code);
  // The remote terminal echoes; the console itself does not.
  p->type("echo once-$((3*3))\r");
  ASSERT_TRUE(p->waitFor("once-9")) << p->output();
  EXPECT_EQ(count(p->output(), "echo once-$((3*3))"), 1u) << p->output();

  // The terminal request carries the console's size.
  EXPECT_TRUE(typeUntil(*p, "stty size\r", "30 100")) << p->output();

  // Non-ASCII text arrives as UTF-8 in both directions.
  p->type("printf '%s' 'äöü€ 张' | od -An -tx1 | tr -d ' \\n'; echo ' =hex'\r");
  EXPECT_TRUE(p->waitFor("c3a4c3b6c3bce282ac20e5bca0 =hex")) << p->output();
  p->type("printf 'out:\\303\\244\\303\\266\\303\\274\\342\\202\\254 \\345\\274\\240.\\n'\r");
  EXPECT_TRUE(p->waitFor("out:äöü€ 张.")) << p->output();

  // Ctrl+C interrupts the remote command and leaves master.exe running.
  p->type(
      "sh -c 'trap \"echo interrupted-\\$((6*7)); exit 3\" INT; echo waiting; sleep 30 & wait'\r");
  ASSERT_TRUE(p->waitFor("\nwaiting")) << p->output();
  p->type("\x03");
  ASSERT_TRUE(p->waitFor("interrupted-42", 10s)) << p->output();
  EXPECT_TRUE(typeUntil(*p, "echo alive-$((1+1))\r", "alive-2")) << p->output();

  p->type("exit 5\r");
  ASSERT_TRUE(p->waitFor("Verbindung beendet nach ")) << p->output();
  EXPECT_EQ(exitStatus(*p), 5) << p->output();
  EXPECT_EQ(p->wait(), 0);
  expectModesRestored();
}

TEST_F(WineConsole, CtrlCOutsideASessionEndsWithAFailureStatus) {
  auto p = onConsole({"list"});
  ASSERT_TRUE(p->waitFor("TOTP-Code: ")) << p->output();
  std::this_thread::sleep_for(300ms);
  p->type("\x03");
  const int status = exitStatus(*p);
  EXPECT_NE(status, 0) << p->output();
  EXPECT_NE(status, -1) << p->output();
  EXPECT_EQ(p->wait(), 0);
  expectModesRestored();
}

TEST_F(WineConsole, MenuReloadsPicksARowAndOpensTheShell) {
  auto agent = startAgent({"-hostname", "pc-menu"});
  const std::string code = agent->field("code");
  auto p = onConsole({});
  ASSERT_TRUE(p->waitFor("TOTP-Code: ")) << p->output();
  p->type("123456\r");
  ASSERT_TRUE(p->waitFor(kMenuQuestion)) << p->output();
  EXPECT_TRUE(std::regex_search(p->output(), std::regex("  1   " + code + "  pc-menu ")))
      << p->output();
  // Enter lists again.
  p->type("\r");
  ASSERT_TRUE(p->waitFor(kMenuQuestion)) << p->output();
  EXPECT_EQ(count(p->output(), code + "  pc-menu "), 2u) << p->output();
  // A row is confirmed by its code before anything runs on it.
  p->type("1\r");
  ASSERT_TRUE(p->waitFor("Steht auf dem Zielbildschirm genau der Code " + code + "? [j/N] "))
      << p->output();
  p->type("j\r");
  ASSERT_TRUE(p->waitFor(kModeQuestion)) << p->output();
  p->type("\r");
  EXPECT_TRUE(typeUntil(*p, "echo menu-$((2+2))\r", "menu-4")) << p->output();
  p->type("exit\r");
  EXPECT_EQ(exitStatus(*p), 0) << p->output();
  expectModesRestored();
}

TEST_F(WineConsole, ShareWithOpenSSHTools) {
  auto agent = startAgent();
  const std::string code = agent->field("code");
  auto p = onConsole({"serve", "-listen", "127.0.0.1:0", code});
  ASSERT_TRUE(p->waitFor("TOTP-Code: ")) << p->output();
  p->type("123456\r");
  ASSERT_TRUE(p->waitFor("beendet die Freigabe.")) << p->output();
  const std::string banner = p->output();
  EXPECT_NE(banner.find("ssh -F \"" + winPath(dir_ / "ssh_config") + "\" agent [Befehl]"),
            std::string::npos)
      << banner;

  // The generated files name Windows paths (drive Z: is "/" under wine); the Linux tools get
  // a copy with the drive taken out.
  std::string config = readFileText(dir_ / "ssh_config");
  EXPECT_NE(config.find("  IdentityFile \"Z:" + dir_ / "operator" + "\"\n"), std::string::npos)
      << config;
  config = std::regex_replace(config, std::regex("\"Z:/"), "\"/");
  testsupport::writeFileText(dir_ / "ssh_config.linux", config);
  const std::vector<std::string> useConfig = {"-F", dir_ / "ssh_config.linux"};
  auto run = [&](const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), useConfig.begin(), useConfig.end());
    return testsupport::runProcess(tool, args, {});
  };

  auto ssh = run("/usr/bin/ssh", {"agent", "echo shared-$((6*7))"});
  EXPECT_EQ(ssh.status, 0) << ssh.err;
  EXPECT_EQ(ssh.out, "shared-42\n");
  EXPECT_TRUE(p->waitFor("echo shared-$((6*7))")) << p->output();

  testsupport::writeFileText(dir_ / "up.txt", "über scp\n");
  auto scp = run("/usr/bin/scp", {"-q", dir_ / "up.txt", "agent:" + (dir_ / "remote.txt")});
  EXPECT_EQ(scp.status, 0) << scp.err;
  EXPECT_EQ(readFileText(dir_ / "remote.txt"), "über scp\n");

  testsupport::writeFileText(dir_ / "batch",
                             "get " + (dir_ / "remote.txt") + " " + (dir_ / "down.txt") + "\n");
  auto sftp = run("/usr/bin/sftp", {"-q", "-b", dir_ / "batch", "agent"});
  EXPECT_EQ(sftp.status, 0) << sftp.err;
  EXPECT_EQ(readFileText(dir_ / "down.txt"), "über scp\n");

  // Ctrl+C ends the share, not the program.
  p->type("\x03");
  ASSERT_TRUE(p->waitFor("Freigabe beendet.")) << p->output();
  EXPECT_EQ(exitStatus(*p), 0) << p->output();
  expectModesRestored();
}

// A stand-in for the agent machine's remote desktop: it takes one connection, expects the
// stand-in client's hello, answers, and sends "bye" when told.
class DesktopService {
 public:
  DesktopService() : listener_(testsupport::listenLoopback(0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~DesktopService() {
    bye_.signal();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return testsupport::boundPort(listener_); }
  void sayBye() { bye_.signal(); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The tunnel's probe connects and closes at once; the client's connection says hello.
      const std::string hello = readLine(fd);
      if (hello.empty()) {
        ::close(fd);
        continue;
      }
      [[maybe_unused]] auto n = ::write(fd, "welcome\n", 8);
      readLine(fd);
      bye_.wait();
      n = ::write(fd, "bye\n", 4);
      char c;
      while (::read(fd, &c, 1) == 1) {
      }
      ::close(fd);
      return;
    }
  }

  // One line, noted in received_; empty at once when the peer closes.
  std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty()) {
      std::lock_guard lock(mu_);
      received_ += line + "\n";
    }
    return line;
  }

  int listener_;
  base::Event bye_;
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

TEST_F(WineConsole, RemoteDesktopTunnelWithAStandInClient) {
  DesktopService desktop;
  auto agent = startAgent({"-rdp-target", "127.0.0.1:" + std::to_string(desktop.port())});
  const std::string code = agent->field("code");
  auto p = onConsole({}, {{"WINEPATH", winPath(kWindowsBuild + "/standin-bin")},
                          {"STANDIN_MSTSC_LOG", winPath(dir_ / "mstsc.log")}});
  chooseInMenu(*p, code, "r");
  ASSERT_TRUE(p->waitFor("beendet den Tunnel.")) << p->output();
  const auto started = std::chrono::steady_clock::now();
  std::smatch m;
  const std::string out = p->output();
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("Remotedesktop-Tunnel zu " + code + " auf (127\\.0\\.0\\.1:\\d+)\\.")))
      << out;
  EXPECT_NE(out.find("Remotedesktop gestartet."), std::string::npos) << out;

  // Bytes both ways through the tunnel.
  for (int i = 0; i < 200 && count(desktop.received(), "\n") < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(desktop.received(), "hello from mstsc\ngot welcome\n");
  EXPECT_EQ(readFileText(dir_ / "mstsc.log"), "args /v:" + m[1].str() + "\nreceived welcome\n");

  // A client that ran for a while and then ends takes the tunnel with it.
  std::this_thread::sleep_until(started + 5500ms);
  desktop.sayBye();
  ASSERT_TRUE(p->waitFor("Remotedesktop-Tunnel beendet.")) << p->output();
  EXPECT_EQ(exitStatus(*p), 0) << p->output();
  EXPECT_EQ(p->output().find("Hinweis:"), std::string::npos) << p->output();
  EXPECT_NE(readFileText(dir_ / "mstsc.log").find("told to exit\n"), std::string::npos);
}

TEST_F(WineConsole, FileBrowserProvisionedAndStartedWithItsExactCommandLine) {
  const std::string archive =
      readFileText(kWindowsBuild + "/standin-download/WinSCP-6.5.7-Portable.zip");
  ASSERT_FALSE(archive.empty());
  testsupport::HttpTestServer server;
  testsupport::HttpReply reply;
  reply.body = archive;
  server.serve("/files/tools/WinSCP-6.5.7-Portable.zip", reply);
  const std::string base = server.base();
  setWinDownloadBase(base);
  // The installation folder under wine's LOCALAPPDATA (the prefix's user profile).
  const std::string installed =
      std::filesystem::path(testsupport::WinePrefix::shared().roamingAppData()).parent_path() /
      "Local/Programs/corvane/winscp";
  std::filesystem::remove_all(installed);

  auto agent = startAgent();
  const std::string code = agent->field("code");
  auto p = onConsole({},
                     {{"STANDIN_WINSCP_LOG", winPath(dir_ / "winscp.log")},
                      {"STANDIN_WINSCP_QUIT", winPath(dir_ / "winscp.quit")}},
                     kWindowsBuild + "/standin-master/master_standin.exe");
  chooseInMenu(*p, code, "d");
  ASSERT_TRUE(
      p->waitFor("Lade WinSCP (einmalig) von " + base + "/files/tools/WinSCP-6.5.7-Portable.zip"))
      << p->output();
  ASSERT_TRUE(p->waitFor("beendet den Zugang.")) << p->output();
  std::string log;
  for (int i = 0; i < 200 && log.find("server ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = readFileText(dir_ / "winscp.log");
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex("^command line \"C:\\\\users\\\\[^\\\\]+\\\\AppData\\\\Local\\\\Programs\\\\"
                 "corvane\\\\winscp\\\\WinSCP\\.exe\" \"sftp://master:[0-9a-f]{32}@127\\.0\\.0\\.1:"
                 "(\\d+)\" /hostkey=\"ssh-ed25519 255 ([A-Za-z0-9+/]{43})\" /ini=nul\n"
                 "server SSH-2\\.0-corvane-master\n")))
      << log;
  EXPECT_TRUE(std::filesystem::exists(installed + "/WinSCP.exe"));

  // The host key named on the command line is the one the share presents.
  auto scan = testsupport::runProcess("/bin/sh",
                                      {"-c",
                                       "ssh-keyscan -t ed25519 -p \"$0\" 127.0.0.1 2>/dev/null | "
                                       "ssh-keygen -l -E sha256 -f -",
                                       m[1].str()},
                                      {});
  EXPECT_NE(scan.out.find("SHA256:" + m[2].str() + " "), std::string::npos) << scan.out << log;

  testsupport::writeFileText(dir_ / "winscp.quit", "");
  ASSERT_TRUE(p->waitFor("Dateizugang beendet.")) << p->output();
  EXPECT_EQ(exitStatus(*p), 0) << p->output();
}

}  // namespace
