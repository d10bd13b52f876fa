// A test fixture with the stand-in relay (fixed one-time code 123456, control port) and
// stand-in agents on loopback, and a runner for the master binary with a configuration made
// by "master init" for them. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/process.h"
#include "support/relay_control.h"

namespace testsupport {

inline const std::string kBinDir = MASTER_BINARY_DIR;

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    keygen("operator");
    keygen("relay_host");
    keygen("other_host");
    std::vector<std::string> args = {
        "-listen",        "127.0.0.1:0",         "-agents",     "127.0.0.1:0",
        "-control",       "127.0.0.1:0",         "-hostkey",    dir_ / "relay_host",
        "-operator-keys", dir_ / "operator.pub", "-totp-fixed", "123456"};
    if (overWebSocket_) args.insert(args.end(), {"-ws", "127.0.0.1:0"});
    relay_ = Child::start(kBinDir + "/relay", args, dir_ / "relay.log");
    relayAddr_ = overWebSocket_ ? "ws://127.0.0.1:" + relay_->field("ws") + "/ws"
                                : "127.0.0.1:" + relay_->field("ssh");
    writeConfig(dir_ / "master.json", readFileText(dir_ / "relay_host.pub"));
  }

  void keygen(const std::string& name) {
    auto r = runProcess("/usr/bin/ssh-keygen",
                        {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", dir_ / name});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void writeConfig(const std::string& path, const std::string& relayKey,
                   const std::string& user = "tech") {
    auto r = master({"-config", path, "init", "-force", "-relay", relayAddr_, "-relay-key",
                     relayKey, "-key", dir_ / "operator", "-user", user},
                    "");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Points the fixture's configuration at another download base (the default one is a real
  // address on the internet, which tests never reach).
  void setDownloadBase(const std::string& base) {
    std::string config = readFileText(dir_ / "master.json");
    const size_t end = config.rfind("\n}");
    ASSERT_NE(end, std::string::npos) << config;
    config.insert(end, ",\n  \"download_url\": \"" + base + "\"");
    writeFileText(dir_ / "master.json", config);
  }

  // Starts an agent that lets the operator's key in and waits until the relay lists it.
  std::unique_ptr<Child> startAgent(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "-listen", "127.0.0.1:0", "-relay-agents",    "127.0.0.1:" + relay_->field("agents"),
        "-user",   "tech",        "-authorized-keys", dir_ / "operator.pub"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto agent = Child::start(kBinDir + "/agent", args,
                              dir_ / ("agent" + std::to_string(agents_++) + ".log"));
    // Registration is asynchronous; wait until the relay lists the agent.
    for (int i = 0; i < 100; ++i) {
      auto r = master({"list"}, "123456\n");
      if (r.out.find(agent->field("code")) != std::string::npos) break;
      usleep(50000);
    }
    return agent;
  }

  std::string control(const std::string& line) {
    return relayControl(static_cast<uint16_t>(relay_->intField("control")), line);
  }

  // The arguments for master with the fixture's configuration in front.
  std::vector<std::string> masterArgs(std::vector<std::string> args,
                                      const std::string& config = "") const {
    if (args.empty() || args[0] != "-config") {
      args.insert(args.begin(), {"-config", config.empty() ? dir_ / "master.json" : config});
    }
    return args;
  }

  // The environment every master run gets.
  std::map<std::string, std::optional<std::string>> masterEnv() const {
    // SSH_AUTH_SOCK unset: an agent of whoever runs the tests plays no part.
    return {{"HOME", dir_.path()}, {"TZ", "UTC"}, {"SSH_AUTH_SOCK", std::nullopt}};
  }

  ProcessResult master(std::vector<std::string> args, const std::string& input,
                       const std::string& config = "",
                       std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions opts;
    opts.input = input;
    opts.env = masterEnv();
    for (auto& [k, v] : env) opts.env[k] = v;
    return runProcess(kBinDir + "/master", masterArgs(std::move(args), config), opts);
  }

  // Set by a derived fixture before SetUp: master reaches the relay over ws:// instead of TCP.
  bool overWebSocket_ = false;
  TempDir dir_;
  std::unique_ptr<Child> relay_;
  std::string relayAddr_;
  int agents_ = 0;
};

}  // namespace testsupport
