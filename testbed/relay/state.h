// Everything the stand-in relay knows: options, operator keys, resume tokens, registered
// agents, open invitations, connected masters, agent channels in use, and the behaviour that
// tests switch through the control socket. One mutex guards it all; it is never held while
// doing I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../common/hello.h"
#include "base/error.h"
#include "proto/records.h"
#include "ssh/keys.h"
#include "ssh/stream.h"

namespace ssh {
class ServerConn;
}

namespace relay {

struct Options {
  std::string user;  // empty: any user name
  std::vector<ssh::PublicKey> operatorKeys;
  int64_t totpQuestions = 1;  // 0: the public key alone logs in
  std::string totpKey;        // decoded secret; empty when only a fixed code is accepted
  std::string totpFixed;
  int64_t clockOverride = 0;  // Unix seconds used instead of the clock (tests); 0: real clock
  bool inviteCommands = false;
  std::string downloadBase;
  int64_t maxInvites = 10;
};

enum class KeepaliveMode { Ok, Fail, Silent };

// How a connect request is answered.
struct ConnectPlan {
  std::string refusal;  // "unknown session" or "session busy"; empty when allowed
  uint64_t agentId = 0;
  std::string agentCode;
  std::string agentAddr;
  uint64_t holder = 0;  // names this connect to endConnect
};

class Relay {
 public:
  explicit Relay(Options options);

  const Options& options() const { return opts_; }

  // Login.
  bool operatorKeyAllowed(const std::string& user, const ssh::PublicKey& key) const;
  bool totpValid(const std::string& code) const;
  std::string issueToken(const ssh::PublicKey& key);
  bool tokenValid(const std::string& token, const ssh::PublicKey& key) const;

  // Agents.
  base::Result<uint64_t> addAgent(const testbed::AgentHello& hello, const std::string& remoteAddr,
                                  std::shared_ptr<ssh::Stream> registration);
  void removeAgent(uint64_t id);
  proto::ListReply list();

  // Invitations.
  base::Result<proto::InviteReply> createInvite(const proto::InviteRequest& req,
                                                const std::string& user);
  proto::InvitesReply invites();
  // The number of agents disconnected, or an error for an unknown code.
  base::Result<int64_t> revoke(const std::string& code);

  // Agent channels. beginConnect marks the chosen agent busy; endConnect frees it unless a
  // later connect has taken it over. A reconnection by the same user takes over an agent that
  // its earlier connection still holds: that one may be dead without the relay knowing yet (a
  // reset still on its way, or a link that went silent), and its channels are closed.
  ConnectPlan beginConnect(const std::string& code, bool reconnect, const std::string& user);
  uint64_t addPipe(uint64_t agentId, std::shared_ptr<ssh::Stream> a,
                   std::shared_ptr<ssh::Stream> b);
  void endConnect(uint64_t agentId, uint64_t pipeId, uint64_t holder);

  // Masters.
  uint64_t addMaster(std::shared_ptr<ssh::ServerConn> conn);
  void removeMaster(uint64_t id);

  // Keepalive requests left unanswered (silent mode), counted for the control socket.
  void heldKeepalives(int64_t delta);

  // Behaviour switched by tests.
  KeepaliveMode keepaliveMode() const;
  bool resumeRefused() const;
  bool requestRefused(const std::string& name) const;
  std::optional<std::string> rawReply(const std::string& name) const;

  // Runs one control command line; returns the answer line ("ok", "ok N" or "error: ...").
  std::string control(const std::string& line);

 private:
  struct Agent {
    proto::SessionInfo info;
    std::string addr;
    std::string invite;
    std::shared_ptr<ssh::Stream> registration;
    uint64_t holder = 0;     // the connect that holds the agent while info.busy
    std::string holderUser;  // and the master user it came from
  };
  struct Pipe {
    uint64_t agentId;
    std::shared_ptr<ssh::Stream> a, b;
  };
  struct Refusals {
    int64_t left = 0;
    std::chrono::steady_clock::time_point until{};
    bool active(std::chrono::steady_clock::time_point now) const { return left > 0 || now < until; }
  };

  int64_t now() const;
  void dropExpiredInvites();
  // beginConnect under the lock; `stale` receives the streams of a connection taken over.
  ConnectPlan planConnect(const std::string& code, bool reconnect, const std::string& user,
                          std::vector<std::shared_ptr<ssh::Stream>>& stale);

  Options opts_;
  mutable std::mutex mu_;
  uint64_t nextId_ = 1;
  std::map<std::string, ssh::Bytes> tokens_;  // token -> operator key blob
  std::map<uint64_t, Agent> agents_;          // ordered by registration
  std::vector<proto::InviteInfo> invites_;
  std::map<uint64_t, Pipe> pipes_;
  std::map<uint64_t, std::shared_ptr<ssh::ServerConn>> masters_;
  KeepaliveMode keepalive_ = KeepaliveMode::Ok;
  bool resumeRefused_ = false;
  std::set<std::string> refused_;
  std::map<std::string, std::string> raw_;
  Refusals busy_, unknown_;
  bool wrongAgent_ = false;
  // Every connect is refused with this message while set (hostile-relay tests).
  std::optional<std::string> connectRefusal_;
  int64_t held_ = 0;
};

}  // namespace relay
