// The stand-in relay and agents started as real programs on loopback, with an operator key,
// a pinned relay key, and helpers to log in with our SSH client, drive the relay's control
// socket and run commands on an agent through "connect@corvane".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/codec.h"
#include "proto/shortcode.h"
#include "ssh/client.h"
#include "ssh/keys.h"
#include "ssh/session.h"
#include "ssh/socket_stream.h"
#include "support/child.h"
#include "support/process.h"
#include "support/relay_control.h"

namespace testbed_test {

inline const std::string kRelayBin = std::string(MASTER_BINARY_DIR) + "/relay";
inline const std::string kAgentBin = std::string(MASTER_BINARY_DIR) + "/agent";
inline constexpr const char* kFixedCode = "123456";

struct LoginOptions {
  std::string user = "master";
  // Answers to keyboard-interactive questions (the same answer to each); none: not offered.
  std::optional<std::string> code = kFixedCode;
  // Resume token as the password; none: not offered.
  std::optional<std::string> token;
  std::shared_ptr<std::atomic<int>> prompts = std::make_shared<std::atomic<int>>(0);
  ssh::Signer key;  // default: the operator key
};

struct CommandResult {
  std::string out, err;
  base::Result<ssh::ExitStatus> exit = base::Error::New("not run");
};

inline std::string readAllText(ssh::Stream& s) {
  std::string text;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Runs `command` in a new session of `conn` and collects both output streams and the end.
inline CommandResult runCommand(ssh::Connection& conn, const std::string& command) {
  CommandResult r;
  auto s = conn.newSession();
  if (!s) {
    r.exit = s.error();
    return r;
  }
  if (base::Error err = s->exec(command)) {
    r.exit = err;
    return r;
  }
  s->stdinStream().closeWrite();
  std::thread errReader([&] { r.err = readAllText(s->stderrStream()); });
  r.out = readAllText(s->stdoutStream());
  errReader.join();
  r.exit = s->wait();
  return r;
}

class Testbed {
 public:
  Testbed() {
    testsupport::writeFileText(dir_ / "operators",
                               ssh::authorizedKeyLine(operatorKey.publicKey(), "op") + "\n");
    auto text = ssh::marshalOpenSSHPrivateKey(relayKey);
    if (!text) throw std::runtime_error("marshal relay key");
    testsupport::writeFileText(dir_ / "relay_key", *text);
  }

  ssh::Signer operatorKey = ssh::generateEd25519();
  ssh::Signer relayKey = ssh::generateEd25519();

  std::string path(const std::string& name) const { return dir_ / name; }

  testsupport::Child& startRelay(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-hostkey",        path("relay_key"), "-operator-keys",
                                     path("operators"), "-totp-fixed",     kFixedCode,
                                     "-control",        "127.0.0.1:0",     "-ws",
                                     "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    relay_ = testsupport::Child::start(kRelayBin, args, path("relay.log"));
    return *relay_;
  }

  testsupport::Child& relay() { return *relay_; }

  testsupport::Child& startAgent(std::vector<std::string> extra = {}) {
    return startAgentFromShell("", std::move(extra));
  }

  // Starts the agent from a shell that first runs `setup` (for example a trap that ignores
  // signals, as a script starting it in the background does); the agent inherits its state.
  testsupport::Child& startAgentFromShell(const std::string& setup,
                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-c",
                                     setup + "\nexec \"$0\" \"$@\"",
                                     kAgentBin,
                                     "-relay-agents",
                                     "127.0.0.1:" + relay_->field("agents"),
                                     "-authorized-keys",
                                     path("operators")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string log = path("agent" + std::to_string(agents_.size()) + ".log");
    agents_.push_back(testsupport::Child::start("/bin/sh", args, log));
    return *agents_.back();
  }

  // One control command; returns the relay's answer line.
  std::string control(const std::string& line) {
    return testsupport::relayControl(static_cast<uint16_t>(relay_->intField("control")), line);
  }

  // Repeats `line` until the relay answers `answer` (state that changes asynchronously, such as
  // the count of open agent channels); false when it does not within a generous bound.
  bool awaitControl(const std::string& line, const std::string& answer) {
    for (int i = 0; i < 1000; ++i) {
      if (control(line) == answer) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  ssh::ClientConfig clientConfig(const LoginOptions& o) const {
    ssh::ClientConfig cfg;
    cfg.user = o.user;
    cfg.auth.push_back(ssh::AuthMethod::publicKeys({o.key ? o.key : operatorKey}));
    if (o.code) {
      auto prompts = o.prompts;
      std::string code = *o.code;
      cfg.auth.push_back(ssh::AuthMethod::keyboardInteractive(
          [prompts, code](std::string_view, std::string_view, std::string_view prompt,
                          bool) -> base::Result<std::string> {
            if (prompt != "TOTP-Code: ") return base::Error::New("unexpected prompt");
            ++*prompts;
            return code;
          }));
    }
    if (o.token) {
      std::string token = *o.token;
      cfg.auth.push_back(
          ssh::AuthMethod::password([token]() -> base::Result<std::string> { return token; }));
    }
    ssh::PublicKey pinned = relayKey.publicKey();
    cfg.hostKeyCallback = [pinned](const ssh::PublicKey& k) {
      return k == pinned ? base::Error() : base::Error::New("relay host key does not match");
    };
    return cfg;
  }

  base::Result<std::shared_ptr<ssh::Client>> login(const LoginOptions& o = {}) {
    auto s = ssh::dialTCP("127.0.0.1", static_cast<uint16_t>(relay_->intField("ssh")),
                          std::chrono::seconds(5));
    if (!s) return s.error();
    return ssh::Client::connect(std::move(*s), clientConfig(o));
  }

  // Asks the relay for a resume token on `conn`; empty when refused or unreadable.
  static std::string resumeToken(ssh::Connection& conn) {
    auto r = conn.sendRequest("resume@corvane", true,
                              ssh::asBytes(proto::Marshal(proto::ResumeRequest{})));
    proto::ResumeReply reply;
    if (!r || !r->ok || proto::Unmarshal(ssh::asText(r->payload), reply)) return "";
    return reply.token;
  }

  // Opens the agent channel for `code` (sent as given).
  static base::Result<ssh::Channel> openAgent(ssh::Connection& relay, const std::string& code,
                                              bool reconnect = false) {
    std::string req = proto::Marshal(proto::ConnectRequest{1, code, reconnect});
    return relay.openChannel("connect@corvane", ssh::asBytes(req));
  }

  // The inner SSH connection to the agent over `channel`; `seenCode` receives the short code
  // of the host key the agent presented.
  base::Result<std::shared_ptr<ssh::Client>> innerLogin(ssh::Channel channel,
                                                        std::string* seenCode = nullptr,
                                                        std::string user = "master") {
    ssh::ClientConfig cfg;
    cfg.user = user;
    cfg.auth.push_back(ssh::AuthMethod::publicKeys({operatorKey}));
    cfg.hostKeyCallback = [seenCode](const ssh::PublicKey& k) {
      if (seenCode) *seenCode = proto::ShortCode(k);
      return base::Error();
    };
    return ssh::Client::connect(std::make_shared<ssh::Channel>(std::move(channel)), cfg);
  }

  // Logs in to the relay and then to the agent `code` through it.
  std::pair<std::shared_ptr<ssh::Client>, std::shared_ptr<ssh::Client>> reach(
      const std::string& code) {
    auto outer = login();
    if (!outer) throw std::runtime_error("relay login: " + outer.error().message());
    auto ch = openAgent(**outer, code);
    if (!ch) throw std::runtime_error("connect: " + ch.error().message());
    std::string seen;
    auto inner = innerLogin(std::move(*ch), &seen);
    if (!inner) throw std::runtime_error("agent login: " + inner.error().message());
    if (seen != code) throw std::runtime_error("agent code " + seen + " != " + code);
    return {*outer, *inner};
  }

  // The relay's list, decoded as the master decodes it.
  static base::Result<proto::ListReply> list(ssh::Connection& relay) {
    auto r =
        relay.sendRequest("list@corvane", true, ssh::asBytes(proto::Marshal(proto::ListRequest{})));
    if (!r) return r.error();
    if (!r->ok) return base::Error::New("list refused");
    proto::ListReply reply;
    if (base::Error err = proto::Unmarshal(ssh::asText(r->payload), reply)) return err;
    return reply;
  }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Child> relay_;
  std::vector<std::unique_ptr<testsupport::Child>> agents_;
};

}  // namespace testbed_test
