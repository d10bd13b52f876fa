/*
 * Holds what the relay's connection threads share: agents, invitations, resume tokens, open pipes,
 * logged-in masters and the faults that tests switch on, all under one mutex. Streams to be ended
 * are gathered under the lock but closed after it is released, because the threads woken by the
 * close call back in and need the same lock. A connect goes through planConnect, which marks the
 * agent busy under a fresh holder number, then addPipe, and at last endConnect, which frees the
 * agent only if that holder still has it.
 */
#include "state.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include <fmt/format.h>

#include "../common/util.h"
#include "proto/shortcode.h"
#include "ssh/server.h"
#include "totp.h"

namespace relay {

namespace {

proto::Time timeAt(std::chrono::system_clock::time_point tp) {
  proto::Time t;
  t.t = std::chrono::time_point_cast<std::chrono::nanoseconds>(tp);
  t.set = true;
  return t;
}

// Gives two digits per byte, so 32 bytes make a token of 64 characters. If the random source fails
// the process aborts, since a predictable token would be worse than none.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) std::abort();
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

// The bytes of a hex text; nullopt when it is not one.
std::optional<std::string> fromHex(const std::string& hex) {
  // Two digits make one byte: "414a" gives "AJ". An empty text is valid and gives an empty result.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Checked by hand because std::stoi would accept a sign or leading blanks, as in "+1", and
    // throw on other text.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Invitation codes look like "KXQM-4821": four letters, four digits.
std::string newInviteCode() {
  static constexpr std::string_view kLetters = "ABCDEFGHJKMNPQRSTVWXYZ";
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) std::abort();
  std::string code;
  // Each random byte picks one of the 22 letters by its remainder: 25 gives 25 % 22 = 3, a D. I,
  // L, O and U are not in the set. The digits work the same way, so 137 gives 7.
  for (int i = 0; i < 4; ++i) code += kLetters[r[i] % kLetters.size()];
  code += '-';
  for (int i = 4; i < 8; ++i) code += static_cast<char>('0' + r[i] % 10);
  return code;
}

// Invitation codes are compared without case, blanks and dashes, as an operator may type them.
std::string looseCode(std::string_view s) {
  // Both "kxqm 4821" and "KXQM-4821" become "KXQM4821". Both sides of a comparison have to pass
  // through here.
  std::string out;
  for (char c : s) {
    if (c == '-' || c == ' ') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Lets a control command use the short form of a request name; one that already contains '@' is
// kept as it is.
std::string requestName(std::string name) {
  if (name.find('@') == std::string::npos) name += "@corvane";
  return name;
}

}  // namespace

Relay::Relay(Options options) : opts_(std::move(options)) {}

// Serves the one-time codes only. Invitations expire by the system clock, whatever clockOverride
// says.
int64_t Relay::now() const {
  if (opts_.clockOverride != 0) return opts_.clockOverride;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty configured user admits any name, but an empty key list admits no key.
bool Relay::operatorKeyAllowed(const std::string& user, const ssh::PublicKey& key) const {
  if (!opts_.user.empty() && user != opts_.user) return false;
  return std::find(opts_.operatorKeys.begin(), opts_.operatorKeys.end(), key) !=
         opts_.operatorKeys.end();
}

bool Relay::totpValid(const std::string& code) const {
  // Either way of passing is enough. The empty checks matter: an unset fixed code must not match
  // an empty answer.
  if (!opts_.totpFixed.empty() && sameSecret(opts_.totpFixed, code)) return true;
  if (!opts_.totpKey.empty() && totpAccepts(opts_.totpKey, code, now())) return true;
  return false;
}

std::string Relay::issueToken(const ssh::PublicKey& key) {
  std::string token = randomHex(32);
  std::lock_guard lock(mu_);
  // Stores the key's blob beside the token, so another operator's key cannot use it. A key may
  // have several tokens at once; they stay valid after use, until the forget command clears them
  // all.
  tokens_[token] = key.blob();
  return token;
}

bool Relay::tokenValid(const std::string& token, const ssh::PublicKey& key) const {
  std::lock_guard lock(mu_);
  bool ok = false;
  // Every entry is compared, so the time taken does not depend on where a match is.
  for (const auto& [t, blob] : tokens_) {
    if (sameSecret(t, token) && blob == key.blob()) ok = true;
  }
  return ok;
}

base::Result<uint64_t> Relay::addAgent(const testbed::AgentHello& hello,
                                       const std::string& remoteAddr,
                                       std::shared_ptr<ssh::Stream> registration) {
  auto code = proto::NormalizeCode(hello.code);
  // The code has to arrive in its normal form already, because planConnect compares the stored
  // text exactly with a normalized request. A code that is in use is not refused; planConnect
  // chooses among the agents that share it.
  if (!code || *code != hello.code) return base::Error::New("agent sent an invalid code");
  auto port = testbed::loopbackPort(hello.addr);
  if (!port) return port.error();
  std::lock_guard lock(mu_);
  if (!hello.invite.empty()) {
    dropExpiredInvites();
    auto it = std::find_if(invites_.begin(), invites_.end(), [&](const proto::InviteInfo& i) {
      return looseCode(i.code) == looseCode(hello.invite);
    });
    if (it == invites_.end()) return base::Error::New("unknown or expired invitation");
    // A limit of -1 means unlimited. The test and the two increments happen under one lock, so two
    // agents arriving together cannot both take the last use.
    if (it->maxUses != -1 && it->used >= it->maxUses) {
      return base::Error::New("invitation used up");
    }
    ++it->used;
    ++it->admitted;
  }
  Agent a;
  a.info.code = hello.code;
  a.info.hostname = hello.hostname;
  a.info.os = hello.os;
  a.info.arch = hello.arch;
  a.info.user = hello.user;
  a.info.elevated = hello.elevated;
  a.info.agentVersion = hello.agentVersion;
  a.info.remoteAddr = remoteAddr;
  a.info.connectedAt = timeAt(std::chrono::system_clock::now());
  a.addr = hello.addr;
  a.invite = hello.invite;
  // Kept so that revoke can close the agent's connection.
  a.registration = std::move(registration);
  // One counter numbers agents, pipes, masters and holders alike, so no two of them share a
  // number.
  uint64_t id = nextId_++;
  agents_.emplace(id, std::move(a));
  return id;
}

// Open pipes to the agent are left alone; they end on their own, and endConnect copes with an
// agent that is gone.
void Relay::removeAgent(uint64_t id) {
  std::lock_guard lock(mu_);
  agents_.erase(id);
}

proto::ListReply Relay::list() {
  std::lock_guard lock(mu_);
  proto::ListReply r;
  for (const auto& [id, a] : agents_) r.sessions.push_back(a.info);
  return r;
}

// The caller must hold mu_. An invitation whose expiry equals the current time is dropped too.
void Relay::dropExpiredInvites() {
  auto nowTp = std::chrono::system_clock::now();
  std::erase_if(invites_, [&](const proto::InviteInfo& i) { return i.expires.t <= nowTp; });
}

base::Result<proto::InviteReply> Relay::createInvite(const proto::InviteRequest& req,
                                                     const std::string& user) {
  std::lock_guard lock(mu_);
  // Comes before the limit is tested, so that expired invitations do not take up places.
  dropExpiredInvites();
  if (static_cast<int64_t>(invites_.size()) >= opts_.maxInvites) {
    return base::Error::New("too many open invitations");
  }
  if (req.ttl < 0) return base::Error::New("negative lifetime");
  auto created = std::chrono::system_clock::now();
  proto::InviteInfo info;
  info.code = newInviteCode();
  info.note = req.note;
  info.createdBy = user;
  info.created = timeAt(created);
  // The lifetime is capped at 366 days, 31622400 seconds; this also keeps a huge ttl from
  // overflowing the time arithmetic.
  info.expires = timeAt(created + std::chrono::seconds(std::min<int64_t>(req.ttl, 366 * 86400)));
  // A request with 0 uses gets one use; other values are kept, and -1 lifts the limit.
  info.maxUses = req.uses == 0 ? 1 : req.uses;
  invites_.push_back(info);

  proto::InviteReply r;
  r.code = info.code;
  r.expires = info.expires;
  r.uses = info.maxUses;
  if (opts_.inviteCommands) {
    r.windows = fmt::format("iwr -useb {}/files/agent/install.ps1 | iex; corvane-agent -invite {}",
                            opts_.downloadBase, info.code);
    r.linux = fmt::format("curl -fsSL {}/files/agent/install.sh | sh -s -- -invite {}",
                          opts_.downloadBase, info.code);
  }
  return r;
}

proto::InvitesReply Relay::invites() {
  std::lock_guard lock(mu_);
  dropExpiredInvites();
  // A copy is filled in, so the connected counts go into the reply and not into the stored
  // invitations.
  proto::InvitesReply r = {invites_};
  for (auto& inv : r.invites) {
    // Counts the agents listed at this moment, so it falls when one leaves, while used and
    // admitted only grow. An agent keeps the invitation as it was typed, hence looseCode on both
    // sides.
    inv.connected =
        static_cast<int64_t>(std::count_if(agents_.begin(), agents_.end(), [&](const auto& e) {
          return !e.second.invite.empty() && looseCode(e.second.invite) == looseCode(inv.code);
        }));
  }
  return r;
}

base::Result<int64_t> Relay::revoke(const std::string& code) {
  // Holds shared pointers, so a stream stays valid until it is closed below, even if its agent
  // leaves in between.
  std::vector<std::shared_ptr<ssh::Stream>> toClose;
  {
    std::lock_guard lock(mu_);
    dropExpiredInvites();
    auto it = std::find_if(invites_.begin(), invites_.end(), [&](const proto::InviteInfo& i) {
      return looseCode(i.code) == looseCode(code);
    });
    if (it == invites_.end()) return base::Error::New("unknown invitation");
    // Copied before the erase, which makes the iterator invalid.
    std::string key = looseCode(it->code);
    invites_.erase(it);
    for (auto& [id, a] : agents_) {
      if (!a.invite.empty() && looseCode(a.invite) == key) toClose.push_back(a.registration);
    }
  }
  // Closing the registration makes the agent leave; its reader then removes the entry.
  for (auto& s : toClose) s->close();
  return static_cast<int64_t>(toClose.size());
}

// The streams of an ousted connection are closed only after planConnect has released the lock,
// because the pump they end calls endConnect, which takes it.
ConnectPlan Relay::beginConnect(const std::string& code, bool reconnect, const std::string& user) {
  std::vector<std::shared_ptr<ssh::Stream>> stale;
  ConnectPlan plan = planConnect(code, reconnect, user, stale);
  for (auto& s : stale) s->close();
  return plan;
}

ConnectPlan Relay::planConnect(const std::string& code, bool reconnect, const std::string& user,
                               std::vector<std::shared_ptr<ssh::Stream>>& stale) {
  std::lock_guard lock(mu_);
  ConnectPlan plan;
  // The test switches are tried in a fixed order, fixed refusal, then busy, then unknown, and all
  // before the code is looked up, so they also hit codes that no agent has.
  if (connectRefusal_) {
    plan.refusal = *connectRefusal_;
    return plan;
  }
  auto nowTp = std::chrono::steady_clock::now();
  if (busy_.active(nowTp)) {
    // Each refusal uses up one of the count, which stops at 0. The -for commands set a deadline
    // instead, and refusals do not shorten it.
    if (busy_.left > 0) --busy_.left;
    plan.refusal = "session busy";
    return plan;
  }
  if (unknown_.active(nowTp)) {
    if (unknown_.left > 0) --unknown_.left;
    plan.refusal = "unknown session";
    return plan;
  }
  auto norm = proto::NormalizeCode(code);
  Agent* found = nullptr;
  uint64_t foundId = 0;
  if (norm) {
    for (auto& [id, a] : agents_) {
      // With wrong-agent on, the test is turned round and an agent with a different code is
      // chosen, so a test can see how the master takes being joined to the wrong one.
      bool match = wrongAgent_ ? a.info.code != *norm : a.info.code == *norm;
      // The first match is kept unless it is busy and a later one is free. Of three matches that
      // are busy, free and free, the second is taken.
      if (match && (!found || (found->info.busy && !a.info.busy))) {
        found = &a;
        foundId = id;
      }
    }
  }
  if (!found) {
    plan.refusal = "unknown session";
    return plan;
  }
  if (found->info.busy) {
    // A busy agent is handed over only to a reconnect by the user who holds it. That user's old
    // pipes are then collected for closing.
    if (!reconnect || found->holderUser != user) {
      plan.refusal = "session busy";
      return plan;
    }
    for (auto& [id, p] : pipes_) {
      if (p.agentId == foundId) stale.insert(stale.end(), {p.a, p.b});
    }
  }
  found->info.busy = true;
  // The new number shuts out the previous holder: if that was 7 and this is 12, the late
  // endConnect of 7 no longer matches and cannot free the agent under its new user.
  found->holder = plan.holder = nextId_++;
  found->holderUser = user;
  plan.agentId = foundId;
  plan.agentCode = found->info.code;
  plan.agentAddr = found->addr;
  return plan;
}

uint64_t Relay::addPipe(uint64_t agentId, std::shared_ptr<ssh::Stream> a,
                        std::shared_ptr<ssh::Stream> b) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  pipes_.emplace(id, Pipe{agentId, std::move(a), std::move(b)});
  return id;
}

// Called once per successful plan. The pipe goes in any case; a pipeId of 0 says that none was
// made. The agent may have left, or belong to a newer holder by now, and is then not touched.
void Relay::endConnect(uint64_t agentId, uint64_t pipeId, uint64_t holder) {
  std::lock_guard lock(mu_);
  pipes_.erase(pipeId);
  auto it = agents_.find(agentId);
  if (it != agents_.end() && it->second.holder == holder) {
    it->second.info.busy = false;
    it->second.holder = 0;
    it->second.holderUser.clear();
  }
}

uint64_t Relay::addMaster(std::shared_ptr<ssh::ServerConn> conn) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  masters_.emplace(id, std::move(conn));
  return id;
}

void Relay::removeMaster(uint64_t id) {
  std::lock_guard lock(mu_);
  masters_.erase(id);
}

// Sessions add 1 per held request and subtract their whole number when they end.
void Relay::heldKeepalives(int64_t delta) {
  std::lock_guard lock(mu_);
  held_ += delta;
}

KeepaliveMode Relay::keepaliveMode() const {
  std::lock_guard lock(mu_);
  return keepalive_;
}

bool Relay::resumeRefused() const {
  std::lock_guard lock(mu_);
  return resumeRefused_;
}

bool Relay::requestRefused(const std::string& name) const {
  std::lock_guard lock(mu_);
  return refused_.count(name) != 0;
}

// Returns a copy, since a control command may change the map as soon as the lock is released.
std::optional<std::string> Relay::rawReply(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = raw_.find(name);
  if (it == raw_.end()) return std::nullopt;
  return it->second;
}

// Runs one test command and returns its answer without a line end. Only the first two words are
// split off here; commands that need more read on from the stream.
std::string Relay::control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  auto parseCount = [](const std::string& s, int64_t& out) {
    // At most nine digits are taken, so the value stays below 1000000000 and std::stoll cannot
    // throw.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    out = std::stoll(s);
    return true;
  };
  // Filled under the lock and closed after it, since the sessions that end as a result call
  // removeMaster or endConnect.
  std::vector<std::shared_ptr<ssh::ServerConn>> drop;
  std::vector<std::shared_ptr<ssh::Stream>> cut;
  {
    std::lock_guard lock(mu_);
    if (cmd == "keepalive" && (arg == "ok" || arg == "fail" || arg == "silent")) {
      keepalive_ = arg == "ok"     ? KeepaliveMode::Ok
                   : arg == "fail" ? KeepaliveMode::Fail
                                   : KeepaliveMode::Silent;
    } else if (cmd == "resume" && (arg == "ok" || arg == "refuse")) {
      resumeRefused_ = arg == "refuse";
    } else if (cmd == "refuse" && !arg.empty()) {
      std::string onOff;
      in >> onOff;
      if (onOff == "on")
        refused_.insert(requestName(arg));
      else if (onOff == "off")
        refused_.erase(requestName(arg));
      else
        return "error: refuse NAME on|off";
    } else if (cmd == "raw" && !arg.empty()) {
      // The rest of the line, after one blank, is the reply payload as is.
      std::string rest;
      std::getline(in, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      // The word off removes the override, so it cannot itself be a payload. An empty rest is
      // stored and gives a successful reply without content.
      if (rest == "off")
        raw_.erase(requestName(arg));
      else
        raw_[requestName(arg)] = rest;
    } else if (cmd == "drop") {
      for (auto& [id, m] : masters_) drop.push_back(m);
    } else if (cmd == "forget") {
      tokens_.clear();
    } else if ((cmd == "busy" || cmd == "unknown" || cmd == "busy-for" || cmd == "unknown-for")) {
      int64_t n = 0;
      if (!parseCount(arg, n)) return "error: expected a count";
      // Each pair shares one record: "busy 2" sets the count of busy_, and "unknown-for 5" sets
      // the deadline of unknown_ five seconds ahead. Setting one leaves the other as it was.
      Refusals& r = cmd.starts_with("busy") ? busy_ : unknown_;
      if (cmd.ends_with("-for"))
        r.until = std::chrono::steady_clock::now() + std::chrono::seconds(n);
      else
        r.left = n;
    } else if (cmd == "refuse-connect" && !arg.empty()) {
      // The refusal message comes hex-encoded, so that it can hold any byte.
      if (arg == "off") {
        connectRefusal_.reset();
      } else {
        auto text = fromHex(arg);
        if (!text) return "error: refuse-connect HEX|off";
        connectRefusal_ = *text;
      }
    } else if (cmd == "wrong-agent" && (arg == "on" || arg == "off")) {
      wrongAgent_ = arg == "on";
    } else if (cmd == "takeover") {
      // Only the streams are cut. The agents become free when the serveConnect thread of each pipe
      // notices the end and calls endConnect.
      for (auto& [id, p] : pipes_) {
        cut.push_back(p.a);
        cut.push_back(p.b);
      }
    } else if (cmd == "masters") {
      return fmt::format("ok {}", masters_.size());
    } else if (cmd == "agents") {
      return fmt::format("ok {}", agents_.size());
    } else if (cmd == "held") {
      return fmt::format("ok {}", held_);
    } else if (cmd == "pipes") {
      return fmt::format("ok {}", pipes_.size());
    } else {
      return "error: unknown command";
    }
  }
  // The sessions clean up on their own threads, so the "ok" may arrive while masters or pipes
  // still reports the old number; a test should ask again until it drops.
  for (auto& m : drop) m->close();
  for (auto& s : cut) s->close();
  return "ok";
}

}  // namespace relay
