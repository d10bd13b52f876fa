// The master's logged-in SSH session with the relay: pinned host key, public key plus a
// second factor (one-time code or resume token), the resume token, the keepalive watch, and
// the relay requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "master/agent_connection.h"
#include "proto/records.h"
#include "ssh/auth_client.h"
#include "ssh/connection.h"
#include "ssh/keys.h"
#include "ssh/secret.h"
#include "ssh/stream.h"
#include "transport/dial.h"

namespace master {

// "relay host key does not match the pinned key"
extern const base::Error ErrRelayHostKeyMismatch;

using DialFunc = transport::DialFunc;
using TotpFunc = std::function<base::Result<std::string>()>;

struct Config {
  std::string Relay;
  ssh::PublicKey RelayHostKey;
  std::string User;
  ssh::Signer Key;
  // Supplies the one-time code; asked once per question of the relay, first login only.
  TotpFunc TOTP;
  // How to reach the relay; the relay transport's Dial when empty.
  DialFunc Dial;
};

// The token of a positive "resume@corvane" reply, decoded from `payload`, which is wiped
// afterwards like every other copy made on the way; empty when the reply cannot be decoded.
ssh::SecretBytes takeResumeToken(std::span<uint8_t> payload);

// Timing of the relay session. Only tests change it (to shorten the keepalive watch); the
// program always runs with the defaults.
struct SessionTiming {
  std::chrono::nanoseconds dialLimit = std::chrono::seconds(15);
  std::chrono::nanoseconds keepaliveInterval = std::chrono::seconds(10);
  int keepaliveLimit = 3;
};
void setSessionTimingForTests(const SessionTiming& timing);

class Client {
 public:
  // Dials the relay, checks its host key, authenticates with the key and the one-time code,
  // starts the keepalive and asks for a resume token.
  static base::Result<std::shared_ptr<Client>> Login(const base::Context& ctx, Config cfg);
  // Closes this session, then logs in anew with the resume token instead of the code.
  base::Result<std::shared_ptr<Client>> Relogin(const base::Context& ctx);

  // The operator's public key.
  const ssh::PublicKey& PublicKey() const { return cfg_.Key.publicKey(); }
  // Closes the relay connection; every channel on it ends too.
  base::Error Close();

  base::Result<std::vector<proto::SessionInfo>> List();
  base::Result<std::vector<proto::InviteInfo>> Invites();
  base::Result<proto::InviteReply> Invite(std::chrono::nanoseconds ttl, int64_t uses,
                                          const std::string& note);
  base::Result<int64_t> Revoke(const std::string& code);

  // Opens the agent channel for `code` (any form NormalizeCode accepts) and runs the inner
  // SSH connection to the agent in it; `reconnect` tells the relay that the link reconnects.
  AgentConnection connect(const std::string& code, bool reconnect);
  // The console's form: a first connection.
  AgentConnection Connect(const std::string& code) { return connect(code, false); }

  // The SSH connection to the relay (channels to agents are opened on it).
  ssh::Connection& relay() { return *relay_; }
  bool hasResumeToken() const { return !resume_.empty(); }
  const Config& config() const { return cfg_; }

 private:
  Client(Config cfg, std::shared_ptr<ssh::Connection> relay)
      : cfg_(std::move(cfg)), relay_(std::move(relay)) {}
  static base::Result<std::shared_ptr<Client>> login(const base::Context& ctx,
                                                     ssh::AuthMethod second, Config cfg);
  // Sends a relay request and decodes a positive reply into `reply`.
  template <class Reply>
  base::Error exchange(std::string_view name, const std::string& payload, Reply& reply,
                       const std::function<base::Error()>& refused);

  Config cfg_;
  std::shared_ptr<ssh::Connection> relay_;
  // The only copy of the token the program keeps; a re-login reads it from here.
  ssh::SecretBytes resume_;
};

}  // namespace master
