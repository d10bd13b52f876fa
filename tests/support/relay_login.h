// Key files and the relay-session configuration shared by the tests that run the stand-in
// relay: an operator key, the relay's host key, and a master::Config that logs in with them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "master/relay_session.h"
#include "support/child.h"
#include "support/process.h"

namespace testsupport {

// Makes unencrypted Ed25519 key pairs NAME and NAME.pub in `dir`; false when ssh-keygen fails.
inline bool makeKeys(const TempDir& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto r = runProcess("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir / name});
    if (r.status != 0) return false;
  }
  return true;
}

// Starts the stand-in relay with `dir`/relay_host as its host key, admitting `dir`/operator,
// with a control port and the `extra` options (for the one-time code).
inline std::unique_ptr<Child> startRelay(const TempDir& dir,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      "-listen",     "127.0.0.1:0", "-agents",          "127.0.0.1:0",    "-control",
      "127.0.0.1:0", "-hostkey",    dir / "relay_host", "-operator-keys", dir / "operator.pub"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Child::start(std::string(MASTER_BINARY_DIR) + "/relay", args, dir / "relay.log");
}

// Starts a stand-in agent registered with `relay` that lets user "master" in with
// `authorizedKeys` (default `dir`/operator.pub); `name` names its log file.
inline std::unique_ptr<Child> startAgent(const TempDir& dir, const Child& relay,
                                         const std::string& name = "agent",
                                         const std::string& authorizedKeys = "") {
  return Child::start(std::string(MASTER_BINARY_DIR) + "/agent",
                      {"-listen", "127.0.0.1:0", "-relay-agents",
                       "127.0.0.1:" + relay.field("agents"), "-user", "master", "-authorized-keys",
                       authorizedKeys.empty() ? dir / "operator.pub" : authorizedKeys},
                      dir / (name + ".log"));
}

// Logs in to `relay` (its "ssh" port) as user "master" with `dir`/operator, pinning
// `dir`/relay_host.pub. The one-time code source is left to the caller.
inline master::Config relayConfig(const TempDir& dir, const Child& relay) {
  master::Config cfg;
  cfg.Relay = "127.0.0.1:" + relay.field("ssh");
  cfg.RelayHostKey = ssh::parseAuthorizedKey(readFileText(dir / "relay_host.pub"))->key;
  cfg.User = "master";
  cfg.Key = *ssh::parsePrivateKey(readFileText(dir / "operator"));
  return cfg;
}

}  // namespace testsupport
