// The remote-desktop tunnel through the interactive menu ("r"), against the stand-in relay and
// agent, with a TCP service standing in for the agent machine's remote desktop and a script
// standing in for the remote-desktop client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "support/background.h"
#include "support/standins.h"
#include "support/tcp_echo.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;

class RemoteDesktop : public testsupport::StandIns {
 protected:
  void SetUp() override {
    StandIns::SetUp();
    mkdir((dir_ / "bin").c_str(), 0755);
  }

  // Puts a stand-in client named like the real one on the PATH the master gets: it notes its
  // arguments and stays for `seconds`.
  void installClient(int seconds) {
    testsupport::writeFileText(dir_ / "bin/mstsc.exe",
                               "#!/bin/sh\necho \"$@\" >> \"" + (dir_ / "client.log") +
                                   "\"\nexec sleep " + std::to_string(seconds) + "\n");
    chmod((dir_ / "bin/mstsc.exe").c_str(), 0755);
  }

  // Starts the menu, picks the agent by its code and chooses the remote desktop; returns once
  // the tunnel's closing instructions are shown (or the run ended).
  std::unique_ptr<BackgroundProcess> startTunnel(const std::string& code) {
    auto env = masterEnv();
    env["PATH"] = (dir_ / "bin") + ":/usr/bin:/bin";
    auto p =
        std::make_unique<BackgroundProcess>(testsupport::kBinDir + "/master", masterArgs({}), env,
                                            dir_ / ("rdp" + std::to_string(runs_) + ".out"),
                                            dir_ / ("rdp" + std::to_string(runs_) + ".err"));
    ++runs_;
    p->type("123456\n");
    EXPECT_TRUE(p->waitForErr("q = beenden): ")) << p->err();
    p->type(code + "\n");
    EXPECT_TRUE(p->waitForErr("d = Dateien (WinSCP): ")) << p->err();
    p->type("r\n");
    for (int i = 0; i < 1000; ++i) {
      const std::string err = p->err();
      if (err.find("beendet den Tunnel.\n") != std::string::npos ||
          err.find("Fehler: ") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::smatch m;
    const std::string err = p->err();
    if (std::regex_search(
            err, m, std::regex("Remotedesktop-Tunnel zu \\S+ auf 127\\.0\\.0\\.1:(\\d+)\\.\n"))) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
    }
    return p;
  }

  std::string clientLog() { return testsupport::readFileText(dir_ / "client.log"); }

  int runs_ = 0;
  uint16_t port_ = 0;
};

TEST_F(RemoteDesktop, TunnelCarriesBothWaysAndStaysAfterAnEarlyClientExit) {
  testsupport::EchoService desktop;
  auto agent = startAgent({"-rdp-target", "127.0.0.1:" + std::to_string(desktop.port())});
  installClient(0);
  auto p = startTunnel(agent->field("code"));
  ASSERT_NE(port_, 0) << p->err();
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  EXPECT_NE(p->err().find("Remotedesktop gestartet. Anmeldung mit einem Konto des Zielsystems.\n"
                          "Schließen des Remotedesktop-Fensters, q + Enter oder Strg+C beendet "
                          "den Tunnel.\n"),
            std::string::npos)
      << p->err();
  // The client ended at once: a hint, and the tunnel stays.
  EXPECT_TRUE(p->waitForErr(
      "Hinweis: mstsc hat sich sofort beendet – der Tunnel bleibt bis q + Enter offen.\n"))
      << p->err();
  EXPECT_EQ(clientLog(), "/v:" + addr + "\n");

  // The client's end of file reaches the service, whose answer still comes back; large data
  // passes whole in both directions, and connections run side by side.
  std::string big(3 * 1024 * 1024 + 5, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::optional<std::string> small, large;
  std::thread other([&] { small = testsupport::sendAndReadAll(port_, "hello"); });
  large = testsupport::sendAndReadAll(port_, big);
  other.join();
  EXPECT_EQ(small, "hellobye\n");
  ASSERT_TRUE(large);
  EXPECT_TRUE(*large == big + "bye\n") << "tunnel bytes differ, got " << large->size();

  p->type("q\n");
  ASSERT_EQ(p->waitExit(), 0) << p->err();
  EXPECT_NE(p->err().find("Remotedesktop-Tunnel beendet.\n"), std::string::npos) << p->err();
  // The tunnel's port is closed with it.
  EXPECT_FALSE(testsupport::sendAndReadAll(port_, "late"));
}

TEST_F(RemoteDesktop, ClosingTheClientWindowEndsTheTunnel) {
  testsupport::EchoService desktop;
  auto agent = startAgent({"-rdp-target", "127.0.0.1:" + std::to_string(desktop.port())});
  installClient(6);
  auto p = startTunnel(agent->field("code"));
  ASSERT_NE(port_, 0) << p->err();
  EXPECT_EQ(testsupport::sendAndReadAll(port_, "ping"), "pingbye\n");
  ASSERT_EQ(p->waitExit(20s), 0) << p->err();
  EXPECT_NE(p->err().find("Remotedesktop-Tunnel beendet.\n"), std::string::npos) << p->err();
  EXPECT_EQ(p->err().find("Hinweis:"), std::string::npos) << p->err();
}

TEST_F(RemoteDesktop, TakenPortGivesAnotherOneAndTheClientGetsIt) {
  testsupport::EchoService desktop;
  auto agent = startAgent({"-rdp-target", "127.0.0.1:" + std::to_string(desktop.port())});
  // Holds the preferred port (if another test holds it already, it is just as taken).
  int held = testsupport::listenLoopback(13389);
  installClient(30);
  auto p = startTunnel(agent->field("code"));
  ASSERT_NE(port_, 0) << p->err();
  EXPECT_NE(port_, 13389);
  EXPECT_TRUE(p->waitForErr("Remotedesktop gestartet.")) << p->err();
  for (int i = 0; i < 100 && clientLog().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clientLog(), "/v:127.0.0.1:" + std::to_string(port_) + "\n");
  EXPECT_EQ(testsupport::sendAndReadAll(port_, "x"), "xbye\n");
  p->signalProcess(SIGINT);
  ASSERT_EQ(p->waitExit(), 0) << p->err();
  EXPECT_NE(p->err().find("Remotedesktop-Tunnel beendet.\n"), std::string::npos) << p->err();
  if (held >= 0) close(held);
}

TEST_F(RemoteDesktop, NoDesktopServiceOnTheAgent) {
  // A port with nothing behind it: the agent refuses the channel with its own message.
  int probe = testsupport::listenLoopback(0);
  const uint16_t closedPort = testsupport::boundPort(probe);
  close(probe);
  auto agent = startAgent({"-rdp-target", "127.0.0.1:" + std::to_string(closedPort)});
  installClient(0);
  auto p = startTunnel(agent->field("code"));
  ASSERT_EQ(p->waitExit(), 1) << p->err();
  EXPECT_TRUE(std::regex_search(
      p->err(), std::regex("Fehler: Remotedesktop auf dem Zielsystem nicht erreichbar: connect "
                           "127\\.0\\.0\\.1:3389: [^\n]+\n$")))
      << p->err();
  EXPECT_EQ(p->err().find("Remotedesktop-Tunnel zu"), std::string::npos) << p->err();
  EXPECT_EQ(clientLog(), "");
}

TEST_F(RemoteDesktop, MissingClientLeavesTheTunnelForAManualConnection) {
  testsupport::EchoService desktop;
  auto agent = startAgent({"-rdp-target", "127.0.0.1:" + std::to_string(desktop.port())});
  auto p = startTunnel(agent->field("code"));  // no client on PATH
  ASSERT_NE(port_, 0) << p->err();
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  EXPECT_NE(p->err().find("mstsc konnte nicht gestartet werden (exec: \"mstsc.exe\": executable "
                          "file not found in $PATH) – bitte manuell mit " +
                          addr + " verbinden.\n"),
            std::string::npos)
      << p->err();
  EXPECT_EQ(testsupport::sendAndReadAll(port_, "manual"), "manualbye\n");
  p->closeInput();
  ASSERT_EQ(p->waitExit(), 0) << p->err();
  EXPECT_NE(p->err().find("Remotedesktop-Tunnel beendet.\n"), std::string::npos) << p->err();
}

TEST_F(RemoteDesktop, ConnectionsDuringAReconnectionFailAndLaterOnesWork) {
  testsupport::EchoService desktop;
  auto agent = startAgent({"-rdp-target", "127.0.0.1:" + std::to_string(desktop.port())});
  installClient(60);
  auto p = startTunnel(agent->field("code"));
  ASSERT_NE(port_, 0) << p->err();
  ASSERT_EQ(control("unknown-for 4"), "ok");
  ASSERT_EQ(control("drop"), "ok");
  ASSERT_TRUE(p->waitForErr("verbinde neu")) << p->err();
  EXPECT_EQ(testsupport::sendAndReadAll(port_, "during"), "");
  EXPECT_TRUE(p->waitForErr("] RDP-Verbindung fehlgeschlagen: ")) << p->err();
  EXPECT_TRUE(std::regex_search(
      p->err(), std::regex("\n\\[\\d\\d:\\d\\d:\\d\\d\\] RDP-Verbindung fehlgeschlagen: .+\n")))
      << p->err();
  ASSERT_TRUE(p->waitForErr("Wieder verbunden.")) << p->err();
  EXPECT_EQ(testsupport::sendAndReadAll(port_, "after"), "afterbye\n");
  p->type("q\n");
  ASSERT_EQ(p->waitExit(), 0) << p->err();
}

}  // namespace
