// The operator's passphrase-protected key held by OpenSSH's ssh-agent: list, connect and
// serve run without the passphrase question and with standard input not a console; without
// the agent, or with an agent that lacks the key, the question comes as before; an agent that
// goes away or misbehaves ends the run with a clear error.
#include <gtest/gtest.h>

#include <regex>

#include "ssh/agent.h"
#include "ssh/keys.h"
#include "support/background.h"
#include "support/sanitizer.h"
#include "support/ssh_agents.h"
#include "support/standins.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::OpenSSHAgent;
using testsupport::ScriptedAgent;

const std::string kPassphrase = "correct horse";

class AgentKey : public testsupport::StandIns {
 protected:
  void SetUp() override {
    StandIns::SetUp();
    // Started while the key is still unprotected: startAgent waits for it with "master list".
    agent_ = startAgent();
    // The operator's key, now protected: the relay and the agents know the same public key.
    auto r = testsupport::runProcess(
        "/usr/bin/ssh-keygen", {"-q", "-p", "-P", "", "-N", kPassphrase, "-f", dir_ / "operator"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string passphrasePrompt() const { return "Passphrase für " + (dir_ / "operator") + ": "; }

  std::map<std::string, std::optional<std::string>> withAgent(const std::string& socket) const {
    return {{"SSH_AUTH_SOCK", socket}};
  }

  std::unique_ptr<testsupport::Child> agent_;
};

TEST_F(AgentKey, CommandsRunWithoutThePassphrase) {
  OpenSSHAgent sshAgent(dir_ / "agent.sock");
  auto added = sshAgent.add(dir_ / "operator", kPassphrase, dir_.path());
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string code = agent_->field("code");

  // Standard input is a pipe: a passphrase question could not be answered.
  auto list = master({"list"}, "123456\n", "", withAgent(sshAgent.socket()));
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(code), std::string::npos) << list.out;
  EXPECT_EQ(list.err.find("Passphrase"), std::string::npos) << list.err;
  EXPECT_TRUE(list.err.ends_with(" …\nTOTP-Code: ")) << list.err;

  auto connect =
      master({"connect", code, "echo hi; exit 4"}, "123456\n", "", withAgent(sshAgent.socket()));
  EXPECT_EQ(connect.status, 4) << connect.err;
  EXPECT_EQ(connect.out, "hi\n");
  EXPECT_EQ(connect.err.find("Passphrase"), std::string::npos) << connect.err;

  auto env = masterEnv();
  env["SSH_AUTH_SOCK"] = sshAgent.socket();
  BackgroundProcess share(testsupport::kBinDir + "/master",
                          masterArgs({"serve", "-listen", "127.0.0.1:0", code}), env,
                          dir_ / "serve.out", dir_ / "serve.err");
  share.type("123456\n");
  ASSERT_TRUE(share.waitForErr("beendet die Freigabe.\n\n")) << share.err();
  EXPECT_EQ(share.err().find("Passphrase"), std::string::npos) << share.err();
  // The share lets in the operator's key, which OpenSSH's ssh also takes from the agent.
  std::smatch m;
  const std::string shareErr = share.err();
  ASSERT_TRUE(std::regex_search(shareErr, m, std::regex("ssh -F \"([^\"]+)\" agent"))) << shareErr;
  testsupport::ProcessOptions opts;
  opts.env = {{"SSH_AUTH_SOCK", sshAgent.socket()}};
  auto ssh = testsupport::runProcess(
      "/usr/bin/ssh", {"-F", m[1], "-o", "BatchMode=yes", "agent", "echo via-share"}, opts);
  EXPECT_EQ(ssh.status, 0) << ssh.err;
  EXPECT_EQ(ssh.out, "via-share\n");
  share.type("q\n");
  auto status = share.waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << share.err();
  EXPECT_EQ(*status, 0) << share.err();
}

TEST_F(AgentKey, WithoutTheKeyInAnAgentThePassphraseIsAsked) {
  keygen("someone_else");
  OpenSSHAgent othersOnly(dir_ / "others.sock");
  ASSERT_EQ(othersOnly.add(dir_ / "someone_else", "", dir_.path()).status, 0);
  struct Case {
    std::string name;
    std::optional<std::string> socket;
  } cases[] = {
      {"no agent", std::nullopt},
      {"nothing listens", dir_ / "nobody.sock"},
      {"an agent with other keys", othersOnly.socket()},
  };
  for (const auto& c : cases) {
    auto r = master({"list"}, "123456\n", "", {{"SSH_AUTH_SOCK", c.socket}});
    // As before: the question, then the console's error, since standard input is a pipe.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with(passphrasePrompt() + "\nFehler: ")) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("agent"), std::string::npos) << c.name << "\n" << r.err;
  }
}

TEST_F(AgentKey, AgentGoneBeforeTheReloginEndsTheLink) {
  auto sshAgent = std::make_unique<OpenSSHAgent>(dir_ / "agent.sock");
  ASSERT_EQ(sshAgent->add(dir_ / "operator", kPassphrase, dir_.path()).status, 0);
  const std::string code = agent_->field("code");
  auto env = masterEnv();
  env["SSH_AUTH_SOCK"] = sshAgent->socket();
  BackgroundProcess share(testsupport::kBinDir + "/master",
                          masterArgs({"serve", "-listen", "127.0.0.1:0", code}), env,
                          dir_ / "serve.out", dir_ / "serve.err");
  share.type("123456\n");
  ASSERT_TRUE(share.waitForErr("beendet die Freigabe.\n\n")) << share.err();

  sshAgent.reset();
  ASSERT_EQ(control("drop"), "ok");
  auto status = share.waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << share.err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(share.err().find("Fehler: Verbindung zum Agent " + code + " beendet: "),
            std::string::npos)
      << share.err();
  EXPECT_NE(share.err().find("ssh agent: cannot reach " + (dir_ / "agent.sock")), std::string::npos)
      << share.err();
  // No second round of attempts: the first failed relogin ends the link.
  EXPECT_EQ(share.err().find("Neuer Versuch"), std::string::npos) << share.err();
}

TEST_F(AgentKey, MisbehavingAgentEndsTheRunWithAClearError) {
  auto file = testsupport::readFileText(dir_ / "operator");
  auto operatorKey = ssh::privateKeyFilePublicKey(file);
  ASSERT_TRUE(operatorKey) << operatorKey.error().message();
  const ssh::Signer stranger = ssh::generateEd25519();
  auto frame = [](const ssh::Writer& w) {
    return ScriptedAgent::frame(std::string(w.bytes().begin(), w.bytes().end()));
  };
  ssh::Writer list;
  list.byte(ssh::kAgentIdentitiesAnswer).u32(1).string(operatorKey->blob()).string("op");
  const std::string listReply = frame(list);

  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> reply;
    std::string expected;
  } cases[] = {
      {"a signature by another key",
       [&](const std::string& request) {
         if (request[0] == ssh::kAgentRequestIdentities) return listReply;
         ssh::Reader r(request);
         uint8_t type = 0;
         std::span<const uint8_t> blob, data;
         r.byte(type);
         r.string(blob);
         r.string(data);
         ssh::Writer w;
         w.byte(ssh::kAgentSignResponse).string(*stranger.sign(data));
         return frame(w);
       },
       "Fehler: ssh: handshake failed: ssh agent: the signature does not verify with key "},
      {"a huge reply to the key list",
       [](const std::string&) { return std::string("\x7f\xff\xff\xff", 4); },
       "Fehler: Schlüssel " + (dir_ / "operator") +
           ": ssh agent: reply of 2147483647 bytes exceeds the limit of 262144 bytes\n"},
      {"a key list cut short",
       [](const std::string&) { return std::string("\0\0\0\x20\x0c\0\0", 7); },
       "Fehler: Schlüssel " + (dir_ / "operator") + ": ssh agent: " + (dir_ / "hostile.sock") +
           " closed the connection\n"},
  };
  for (const auto& c : cases) {
    ScriptedAgent hostile(dir_ / "hostile.sock", c.reply);
    auto r = master({"list"}, "123456\n", "", withAgent(dir_ / "hostile.sock"));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("Passphrase"), std::string::npos) << c.name << "\n" << r.err;
    // A reply's announced length is checked before anything is allocated for it.
    EXPECT_LT(r.maxRssKiB, testsupport::memoryBoundKiB(40 * 1024)) << c.name;
  }
}

}  // namespace
