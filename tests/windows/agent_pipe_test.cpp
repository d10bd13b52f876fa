// master.exe under wine with the operator's protected key in an agent behind a Windows named
// pipe: the Windows OpenSSH agent's pipe by default, or the pipe SSH_AUTH_SOCK names. The
// pipe's far end is OpenSSH's ssh-agent on the Linux side, reached through a bridge program.
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/ssh_agents.h"
#include "support/standins.h"
#include "support/wine.h"

namespace {

using testsupport::runWine;
using testsupport::winPath;

const std::string kExe = MASTER_WINDOWS_EXE;
const std::string kBridge = MASTER_PIPE_BRIDGE_EXE;
const std::string kPassphrase = "correct horse";

class WineAgentPipe : public testsupport::StandIns {
 protected:
  void SetUp() override {
    StandIns::SetUp();
    if (HasFatalFailure()) return;
    auto r = testsupport::runProcess(
        "/usr/bin/ssh-keygen", {"-q", "-p", "-P", "", "-N", kPassphrase, "-f", dir_ / "operator"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto init =
        runWine(kExe,
                {"-config", winPath(dir_ / "win.json"), "init", "-force", "-relay", relayAddr_,
                 "-relay-key", testsupport::readFileText(dir_ / "relay_host.pub"), "-key",
                 winPath(dir_ / "operator"), "-user", "tech"},
                "");
    ASSERT_EQ(init.status, 0) << init.err;
  }

  // The bridge on `pipe` under wine, passing requests to `port` on loopback.
  std::unique_ptr<testsupport::Child> bridge(const std::string& pipe, uint16_t port) {
    auto& prefix = testsupport::WinePrefix::shared();
    prefix.start();
    std::vector<std::string> args;
    for (const auto& [k, v] : prefix.env()) {
      if (v) args.push_back(k + "=" + *v);
    }
    args.insert(args.end(), {testsupport::kWine, kBridge, pipe, std::to_string(port)});
    return testsupport::Child::start("/usr/bin/env", args, dir_ / "bridge.log");
  }

  testsupport::ProcessResult list(std::optional<std::string> authSock) {
    return runWine(kExe, {"-config", winPath(dir_ / "win.json"), "list"}, "123456\n",
                   {{"SSH_AUTH_SOCK", authSock}});
  }
};

TEST_F(WineAgentPipe, KeyFromAnAgentBehindANamedPipe) {
  testsupport::OpenSSHAgent sshAgent(dir_ / "agent.sock");
  ASSERT_EQ(sshAgent.add(dir_ / "operator", kPassphrase, dir_.path()).status, 0);
  testsupport::AgentTcpForwarder forwarder(sshAgent.socket());
  struct Case {
    std::string name, pipe;
    std::optional<std::string> authSock;
  } cases[] = {
      {"the Windows OpenSSH agent's pipe", R"(\\.\pipe\openssh-ssh-agent)", std::nullopt},
      {"the pipe of SSH_AUTH_SOCK", R"(\\.\pipe\agent-under-test)", R"(\\.\pipe\agent-under-test)"},
  };
  for (const auto& c : cases) {
    auto pipe = bridge(c.pipe, forwarder.port());
    const int before = forwarder.connections();
    auto r = list(c.authSock);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, "Verbinde mit " + relayAddr_ + " \u2026\nTOTP-Code: ") << c.name;
    // The key list, then one signature for the relay login.
    EXPECT_GE(forwarder.connections() - before, 2) << c.name;
  }
  // No agent on any pipe: the passphrase question as before, which a pipe cannot answer.
  auto r = list(std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Passphrase für " + winPath(dir_ / "operator") + ": \nFehler: "))
      << r.err;
}

}  // namespace
