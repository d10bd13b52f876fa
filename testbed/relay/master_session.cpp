/*
 * Runs one master's SSH session: login callbacks ask the shared Relay, then the calling thread
 * answers global requests one at a time while a second thread accepts agent channels and gives
 * each a thread of its own. A channel is planned with Relay::beginConnect, joined to a new TCP
 * connection to the agent, pumped until it ends and released with endConnect. When no more
 * requests come, the connection is closed first, so that the channel thread stops and can be
 * joined before the master is removed from the Relay.
 */
#include "master_session.h"

#include <openssl/crypto.h>

#include <atomic>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "../common/util.h"
#include "records_json.h"
#include "ssh/server.h"
#include "ssh/socket_stream.h"

namespace relay {

namespace {

constexpr std::string_view kConnectChannel = "connect@corvane";

void log(const std::string& text) { testbed::logLine("relay", text); }

// The login of one connection: the public key first (proven by a signature), then the
// one-time codes or a resume token for that key. Queries for a key prove nothing, so the
// second factors look only at the keys the library saw verified.
ssh::ServerConfig serverConfig(Relay& relay, const std::shared_ptr<ssh::Signer>& hostKey) {
  ssh::ServerConfig cfg;
  cfg.hostKeys = {*hostKey};
  cfg.serverVersion = "SSH-2.0-corvane-relay-testbed";
  cfg.mux.channelTypes = {std::string(kConnectChannel)};
  cfg.auth.maxAuthTries = 6;
  // Partial means that the key is good but a second factor must follow. With totpQuestions at 0
  // the key alone completes the login.
  cfg.auth.publicKey = [&relay](const ssh::PublicKeyRequest& req) {
    if (!relay.operatorKeyAllowed(req.user, req.key)) return ssh::AuthDecision::Reject;
    return relay.options().totpQuestions == 0 ? ssh::AuthDecision::Accept
                                              : ssh::AuthDecision::Partial;
  };
  cfg.auth.keyboardInteractive = [&relay](const std::string& user,
                                          ssh::KeyboardInteractiveChallenge& ch,
                                          const ssh::AuthState& state) {
    if (state.verifiedKeys.empty()) return ssh::AuthDecision::Reject;
    // The same prompt is repeated once per question; with a count of 2 the user is asked twice and
    // both answers must be valid.
    std::vector<ssh::KeyboardInteractiveQuestion> qs(
        static_cast<size_t>(relay.options().totpQuestions), {"TOTP-Code: ", false});
    auto answers = ch.ask("", "", qs);
    if (!answers) return ssh::AuthDecision::Reject;
    bool ok = true;
    for (auto& a : *answers) {
      // totpValid stands on the left so that it runs for each answer, even after a wrong one. The
      // other order would skip the rest, and the time taken would hint at which answer failed.
      ok = relay.totpValid(a) && ok;
      OPENSSL_cleanse(a.data(), a.size());
    }
    log(fmt::format("one-time code of {} {}", user, ok ? "accepted" : "refused"));
    return ok ? ssh::AuthDecision::Accept : ssh::AuthDecision::Reject;
  };
  // The password method carries the resume token. A token counts only together with a key verified
  // on this connection, so with no such key the loop does not run and the login is refused.
  cfg.auth.password = [&relay](const std::string& user, const std::string& password,
                               const ssh::AuthState& state) {
    bool ok = false;
    for (const auto& key : state.verifiedKeys) ok = ok || relay.tokenValid(password, key);
    log(fmt::format("resume token of {} {}", user, ok ? "accepted" : "refused"));
    return ok ? ssh::AuthDecision::Accept : ssh::AuthDecision::Reject;
  };
  return cfg;
}

std::string payloadText(const ssh::IncomingGlobalRequest& req) {
  return std::string(ssh::asText(req.payload()));
}

// Answers one relay request: false with no payload refuses it.
std::pair<bool, std::string> answer(Relay& relay, const ssh::ServerConn& conn,
                                    const ssh::IncomingGlobalRequest& req) {
  const std::string& name = req.name();
  // The switches set over the control socket come first: a refused name wins over a raw reply, and
  // both win over the real handling. They work for names unknown below too, and the payload is not
  // even decoded.
  if (relay.requestRefused(name)) return {false, ""};
  if (auto raw = relay.rawReply(name)) return {true, *raw};
  std::string body = payloadText(req);
  if (name == "resume@corvane") {
    // decodeVersionOnly returns an error, which is true when the payload is bad. The new token is
    // tied to the key of this login, as tokenValid later demands.
    if (relay.resumeRefused() || decodeVersionOnly(body)) return {false, ""};
    return {true, encodeReply(proto::ResumeReply{relay.issueToken(conn.auth().publicKey)})};
  }
  if (name == "list@corvane") {
    if (decodeVersionOnly(body)) return {false, ""};
    return {true, encodeReply(relay.list())};
  }
  if (name == "invites@corvane") {
    if (decodeVersionOnly(body)) return {false, ""};
    return {true, encodeReply(relay.invites())};
  }
  if (name == "invite@corvane") {
    auto r = decodeInviteRequest(body);
    if (!r) return {false, ""};
    auto inv = relay.createInvite(*r, conn.user());
    if (!inv) {
      log(fmt::format("invite refused: {}", inv.error().message()));
      return {false, ""};
    }
    log(fmt::format("invitation {} created by {}", inv->code, conn.user()));
    return {true, encodeReply(*inv)};
  }
  if (name == "revoke@corvane") {
    auto r = decodeRevokeRequest(body);
    if (!r) return {false, ""};
    auto n = relay.revoke(r->code);
    if (!n) return {false, ""};
    log(fmt::format("invitation revoked, {} agent(s) disconnected", *n));
    return {true, encodeReply(proto::RevokeReply{*n})};
  }
  return {false, ""};
}

// Once beginConnect gives a plan without refusal, the agent is marked busy, so each way out from
// there has to call endConnect or the agent would stay busy for later masters.
void serveConnect(Relay& relay, ssh::IncomingChannel in, const std::string& user) {
  auto req = decodeConnectRequest(ssh::asText(in.extraData()));
  if (!req) {
    in.reject(1, "bad connect request");
    return;
  }
  ConnectPlan plan = relay.beginConnect(req->code, req->reconnect, user);
  if (!plan.refusal.empty()) {
    log(fmt::format("connect {} refused: {}", req->code, plan.refusal));
    in.reject(1, plan.refusal);
    return;
  }
  // The agent is dialed, for up to 5 seconds, before the channel is accepted; that way the master
  // sees a rejection with a reason and not a channel that opens and closes at once. A bad address
  // is put into the same Result, so both failures share one path.
  auto port = testbed::loopbackPort(plan.agentAddr);
  auto sock = port ? ssh::dialTCP("127.0.0.1", *port, std::chrono::seconds(5))
                   : base::Result<std::unique_ptr<ssh::SocketStream>>(port.error());
  if (!sock) {
    // No pipe is registered yet, hence the 0.
    relay.endConnect(plan.agentId, 0, plan.holder);
    log(fmt::format("agent {} unreachable: {}", plan.agentCode, sock.error().message()));
    in.reject(2, "agent unreachable");
    return;
  }
  auto ch = in.accept();
  if (!ch) {
    relay.endConnect(plan.agentId, 0, plan.holder);
    return;
  }
  std::shared_ptr<ssh::Stream> a = std::make_shared<ssh::Channel>(std::move(*ch));
  std::shared_ptr<ssh::Stream> b = std::move(*sock);
  // From here a takeover command or a reconnect by the same user can close both streams from
  // another thread, which ends the pump below.
  uint64_t pipe = relay.addPipe(plan.agentId, a, b);
  log(fmt::format("agent channel to {} open{}", plan.agentCode,
                  req->reconnect ? " (reconnect)" : ""));
  testbed::pumpBoth(a, b);
  // If a reconnect has taken the agent over meanwhile, the holder number no longer matches, and
  // this call removes only the pipe.
  relay.endConnect(plan.agentId, pipe, plan.holder);
  log(fmt::format("agent channel to {} closed", plan.agentCode));
}

}  // namespace

void serveMaster(Relay& relay, std::shared_ptr<ssh::Signer> hostKey,
                 std::shared_ptr<ssh::Stream> stream, const std::string& via) {
  ssh::Server server(serverConfig(relay, hostKey));
  auto conn = server.accept(std::move(stream));
  if (!conn) {
    log(fmt::format("master login over {} failed: {}", via, conn.error().message()));
    return;
  }
  std::shared_ptr<ssh::ServerConn> c = *conn;
  uint64_t id = relay.addMaster(c);
  log(fmt::format("master {} logged in over {} ({}, key exchange {})", c->user(), via,
                  c->auth().method, c->transport().negotiated().kex));

  std::thread channels([&relay, c] {
    for (;;) {
      auto in = c->acceptChannel(kConnectChannel);
      if (!in) return;
      // The thread gets its own copy of the user name and owns the channel; std::ref is needed
      // because std::thread would otherwise try to copy the Relay.
      std::thread(serveConnect, std::ref(relay), std::move(*in), c->user()).detach();
    }
  });

  // Unanswered keepalives are kept here: replies go out in request order, so every later
  // reply waits behind them, as behind a relay that stopped answering.
  std::list<ssh::IncomingGlobalRequest> held;
  for (;;) {
    auto req = c->acceptGlobalRequest();
    if (!req) break;
    if (req->name() == "keepalive@corvane") {
      KeepaliveMode mode = relay.keepaliveMode();
      if (mode == KeepaliveMode::Silent) {
        held.push_back(std::move(*req));
        relay.heldKeepalives(1);
        continue;
      }
      // The Fail mode still answers, with a failure reply, so unlike Silent it does not hold up
      // the replies after it.
      req->reply(mode == KeepaliveMode::Ok);
      continue;
    }
    auto [ok, payload] = answer(relay, *c, *req);
    if (!ok) log(fmt::format("request {} refused", req->name()));
    req->reply(ok, ssh::asBytes(payload));
  }
  // Takes back exactly what this session added, so that the held command counts live sessions
  // only. The size is cast before the minus because negating an unsigned number would wrap.
  relay.heldKeepalives(-static_cast<int64_t>(held.size()));
  // Must come before the join: the channel thread leaves its loop only when acceptChannel fails,
  // and closing the connection makes it do so.
  c->close();
  channels.join();
  relay.removeMaster(id);
  log(fmt::format("master {} over {} gone", c->user(), via));
}

}  // namespace relay
