/*
 * Logs the master in to the relay over SSH and sends its requests on that connection. Login and
 * Relogin each build a second authentication method and hand it to login, which dials, limits the
 * wait for the version line, authenticates, starts the keepalive and stores the resume token. That
 * token is what a later Relogin presents in place of a one-time code. The list, invite and revoke
 * calls marshal a record and go through exchange, which separates a failed connection from a
 * refusal and decodes a positive reply.
 */
#include "master/relay_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "master/version_limit.h"
#include "proto/codec.h"
#include "proto/keepalive.h"
#include "ssh/client.h"
#include "transport/dial.h"

namespace master {

const base::Error ErrRelayHostKeyMismatch =
    base::Error::New("relay host key does not match the pinned key");

namespace {

// One-time code questions answered in one login at most.
constexpr int kMaxCodeQuestions = 16;

std::mutex timingMu;
SessionTiming timing;

// Returns a copy, so one login works with one consistent set of limits and the lock is not held
// while it dials.
SessionTiming currentTiming() {
  std::lock_guard lock(timingMu);
  return timing;
}

// A view, not a copy: the string must outlive its use. A temporary argument lasts until the end of
// the calling expression, which covers the wait for the reply.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string textOf(const ssh::Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs the keepalive watch for `conn` on its own thread; the thread ends with the connection.
void startKeepalive(const std::shared_ptr<ssh::Connection>& conn, const SessionTiming& t) {
  // Both callbacks share ownership of the connection, so it exists for as long as the detached
  // thread may call them, even after the Client is gone.
  proto::KeepaliveTarget target{
      [conn] { return conn->sendRequest("keepalive@corvane", true).error(); },
      [conn] { conn->close(); }};
  std::thread([target, stop = conn->done(), t] {
    proto::KeepaliveEvery(target, stop, t.keepaliveInterval, t.keepaliveLimit);
  }).detach();
}

}  // namespace

ssh::SecretBytes takeResumeToken(std::span<uint8_t> payload) {
  proto::ResumeReply resume;
  base::Error err = proto::Unmarshal(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), resume);
  ssh::wipeMemory(payload.data(), payload.size());
  // A failed decode gives a token of size 0, so the copy below moves nothing; both wipes run on
  // that path too.
  ssh::SecretBytes token(err ? 0 : resume.token.size());
  std::copy(resume.token.begin(), resume.token.begin() + token.size(), token.data());
  ssh::wipeMemory(resume.token.data(), resume.token.size());
  return token;
}

void setSessionTimingForTests(const SessionTiming& t) {
  std::lock_guard lock(timingMu);
  timing = t;
}

base::Result<std::shared_ptr<Client>> Client::Login(const base::Context& ctx, Config cfg) {
  TotpFunc totp = cfg.TOTP;
  // The relay's own prompt texts are never shown (the console asks in its own words), and a
  // relay that keeps asking is cut off instead of keeping the operator typing codes.
  auto asked = std::make_shared<int>(0);
  // The count sits behind a shared pointer so that copies of this callback count towards the same
  // limit.
  auto second = ssh::AuthMethod::keyboardInteractive(
      [totp, asked](std::string_view, std::string_view, std::string_view,
                    bool) -> base::Result<std::string> {
        if (!totp) return base::Error::New("no one-time code source");
        // The count goes up before it is compared: question 16 is still answered, question 17
        // fails without calling totp.
        if (++*asked > kMaxCodeQuestions) {
          return base::Error::New(
              fmt::format("relay asked for more than {} one-time codes", kMaxCodeQuestions));
        }
        return totp();
      });
  return login(ctx, std::move(second), std::move(cfg));
}

base::Result<std::shared_ptr<Client>> Client::Relogin(const base::Context& ctx) {
  // The old connection is closed first, and stays closed when the token is missing or the new
  // login fails.
  relay_->close();
  if (resume_.empty()) return base::Error::New("relay issued no resume token");
  // A view of the token: the callback runs only within login, while this session lives, and
  // the SSH layer wipes the copy it returns once sent.
  std::span<const uint8_t> token = resume_.span();
  auto second = ssh::AuthMethod::password(
      [token]() -> base::Result<std::string> { return std::string(token.begin(), token.end()); });
  // cfg_ is copied, not moved, so this object stays intact; the new client asks the relay for a
  // token of its own.
  return login(ctx, std::move(second), cfg_);
}

base::Result<std::shared_ptr<Client>> Client::login(const base::Context& ctx,
                                                    ssh::AuthMethod second, Config cfg) {
  SessionTiming t = currentTiming();
  if (!cfg.Dial) cfg.Dial = transport::Dial;

  base::Context dialCtx = base::Context::withTimeout(ctx, t.dialLimit);
  auto stream = cfg.Dial(dialCtx, cfg.Relay);
  // Read before the cancel and reused below, so dialing and the wait for the version line share
  // one limit: with 15 s and a dial that took 4 s, 11 s remain.
  const transport::Deadline deadline = dialCtx.deadline();
  dialCtx.cancel();
  if (!stream) return stream.error();
  // The dial's deadline also holds until the relay has said who it is.
  base::Error late = base::Error::Wrap(
      fmt::format("relay {} did not answer within {}", cfg.Relay,
                  base::durationText(std::chrono::ceil<std::chrono::seconds>(t.dialLimit))),
      transport::ErrTimeout);
  // Wrapped before the SSH layer sees the stream, since the version line is the first thing to
  // look for in what it reads.
  std::unique_ptr<transport::Conn> limited =
      limitUntilVersion(std::move(*stream), deadline, std::move(late));

  ssh::ClientConfig sc;
  sc.user = cfg.User;
  sc.auth.push_back(ssh::AuthMethod::publicKeys({cfg.Key}));
  sc.auth.push_back(std::move(second));
  // Key blobs are compared byte for byte. The callback owns its copy, so it does not depend on
  // cfg, which is moved into the client further down.
  ssh::Bytes pinned = cfg.RelayHostKey.blob();
  sc.hostKeyCallback = [pinned](const ssh::PublicKey& key) {
    return key.blob() == pinned ? base::Error() : ErrRelayHostKeyMismatch;
  };
  // The relay gets nothing from us: its requests are refused and its channel opens are
  // refused as unknown types.
  sc.mux.refuseGlobalRequests = true;

  auto conn = ssh::Client::connect(std::move(limited), std::move(sc));
  if (!conn) return conn.error();
  std::shared_ptr<ssh::Connection> relay = *conn;

  auto client = std::shared_ptr<Client>(new Client(std::move(cfg), relay));
  // Started before the resume request, so the keepalive also watches over the wait for that reply.
  startKeepalive(relay, t);

  // Without a token the session still works; only a later re-login is impossible.
  auto reply =
      relay->sendRequest("resume@corvane", true, bytesOf(proto::Marshal(proto::ResumeRequest{})));
  if (reply && reply->ok) client->resume_ = takeResumeToken(reply->payload);
  return client;
}

base::Error Client::Close() {
  relay_->close();
  return base::Error();
}

// The three outcomes stay apart: a failed request returns the connection's error, a negative
// answer the error built by `refused`, and a positive one the result of decoding. The resume token
// does not take this route, because textOf makes a plain copy that is not wiped.
template <class Reply>
base::Error Client::exchange(std::string_view name, const std::string& payload, Reply& reply,
                             const std::function<base::Error()>& refused) {
  auto answer = relay_->sendRequest(name, true, bytesOf(payload));
  if (!answer) return answer.error();
  if (!answer->ok) return refused();
  return proto::Unmarshal(textOf(answer->payload), reply);
}

base::Result<std::vector<proto::SessionInfo>> Client::List() {
  proto::ListReply reply;
  if (base::Error err = exchange("list@corvane", proto::Marshal(proto::ListRequest{}), reply,
                                 [] { return base::Error::New("relay rejected list request"); })) {
    return err;
  }
  return std::move(reply.sessions);
}

base::Result<std::vector<proto::InviteInfo>> Client::Invites() {
  proto::InvitesReply reply;
  if (base::Error err = exchange(
          "invites@corvane", proto::Marshal(proto::InvitesRequest{}), reply,
          [] { return base::Error::New("relay rejected invites request (old relay?)"); })) {
    return err;
  }
  return std::move(reply.invites);
}

base::Result<proto::InviteReply> Client::Invite(std::chrono::nanoseconds ttl, int64_t uses,
                                                const std::string& note) {
  proto::InviteRequest req;
  // For example, 90.5 s is sent as 90, and anything shorter than one second as 0.
  req.ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();  // truncates
  req.note = note;
  req.uses = uses;
  proto::InviteReply reply;
  if (base::Error err = exchange("invite@corvane", proto::Marshal(req), reply, [] {
        return base::Error::New(
            "relay rejected invite request (too many open invites or old relay)");
      })) {
    return err;
  }
  return reply;
}

base::Result<int64_t> Client::Revoke(const std::string& code) {
  proto::RevokeRequest req;
  req.code = code;
  proto::RevokeReply reply;
  // The refusal's payload is not looked at, so each refusal is reported as an unknown code.
  // Capturing by reference works because exchange calls this before it returns.
  if (base::Error err = exchange("revoke@corvane", proto::Marshal(req), reply, [&] {
        return base::Error::New(fmt::format("Einladung {} unbekannt", code));
      })) {
    return err;
  }
  return reply.disconnected;
}

}  // namespace master
