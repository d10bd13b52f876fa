/*
 * Runs the server side of SSH user authentication on one transport: it accepts the ssh-userauth
 * service, sends the banner if there is one, then answers requests in turn until a callback
 * accepts or an error ends the dialogue. ServerAuth::run reads each request, picks the handler and
 * turns its decision into a SUCCESS or FAILURE reply. The publickey and password handlers read
 * their remaining fields from run's Reader and use user_, so run sets it before calling them. A
 * keyboard-interactive callback instead drives a Challenge, which does its own round trips on the
 * same transport.
 */
#include "ssh/auth_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/secret.h"

namespace ssh {

const base::Error ErrTooManyAuthFailures =
    base::Error::New("ssh: too many authentication failures");

namespace {

// The signed data in publicKey() is rebuilt from this constant, which matches what the client
// signed because run() has already refused any other service.
constexpr std::string_view kService = "ssh-connection";
// Since a reply must have as many answers as there were questions, a callback has to keep each
// ask() to 64 questions or fewer.
constexpr uint32_t kMaxQuestionsAnswers = 64;

base::Error malformed(std::string_view what) {
  return base::Error::Wrap(fmt::format("ssh: malformed {}", what), ErrProtocol);
}

// Each ask() is one request and one response. An error is returned and also kept in failure_,
// because the callback hands back only a decision and run() must still learn that the exchange
// broke.
class Challenge final : public KeyboardInteractiveChallenge {
 public:
  explicit Challenge(Transport& t) : t_(t) {}

  base::Result<std::vector<std::string>> ask(
      std::string_view name, std::string_view instruction,
      const std::vector<KeyboardInteractiveQuestion>& questions) override {
    Writer w;
    w.byte(kMsgUserauthInfoRequest).string(name).string(instruction).string("");
    w.u32(static_cast<uint32_t>(questions.size()));
    for (const auto& q : questions) w.string(q.prompt).boolean(q.echo);
    if (base::Error err = t_.readerSender().send(w.bytes())) return failure_ = err;
    auto p = t_.readPacket();
    if (!p) return failure_ = p.error();
    if ((*p)[0] != kMsgUserauthInfoResponse) {
      return failure_ = base::Error::Wrap(
                 fmt::format("ssh: expected USERAUTH_INFO_RESPONSE, got message {}", (*p)[0]),
                 ErrProtocol);
    }
    Reader r(std::span<const uint8_t>(*p).subspan(1));
    uint32_t count = 0;
    // Checked before the vector is sized, so a count such as 4000000000 from the peer allocates
    // nothing. No questions and a count of zero is valid and gives an empty list.
    if (!r.u32(count) || count != questions.size() || count > kMaxQuestionsAnswers) {
      wipeMemory(p->data(), p->size());
      return failure_ = malformed("USERAUTH_INFO_RESPONSE");
    }
    std::vector<std::string> answers(count);
    for (auto& a : answers) r.string(a);
    // Covers all the reads of the loop above, whose results are not looked at one by one, and
    // refuses bytes left after the last answer.
    bool ok = r.ok() && r.empty();
    wipeMemory(p->data(), p->size());
    if (!ok) {
      for (auto& a : answers) {
        if (!a.empty()) wipeMemory(a.data(), a.size());
      }
      return failure_ = malformed("USERAUTH_INFO_RESPONSE");
    }
    return answers;
  }

  const base::Error& failure() const { return failure_; }

 private:
  Transport& t_;
  base::Error failure_;
};

// The authenticating thread is the connection's reader, so it sends on the reader's path: a
// rekey our own limits start mid-dialogue is finished only by its next read.
class ServerAuth {
 public:
  // Only methods with a callback are listed, so one that passes offered() can be called. The order
  // here is the order the client sees in a FAILURE.
  ServerAuth(Transport& t, const ServerAuthConfig& c) : t_(t), c_(c) {
    if (c_.publicKey) methods_.emplace_back("publickey");
    if (c_.keyboardInteractive) methods_.emplace_back("keyboard-interactive");
    if (c_.password) methods_.emplace_back("password");
  }

  base::Result<AuthResult> run() {
    auto req = t_.readPacket();
    if (!req) return req.error();
    {
      Reader r(std::span<const uint8_t>(*req).subspan(1));
      std::string service;
      if ((*req)[0] != kMsgServiceRequest || !r.string(service) || service != "ssh-userauth") {
        t_.disconnect(kDisconnectServiceNotAvailable, "service not available");
        return base::Error::Wrap("ssh: client did not request the ssh-userauth service",
                                 ErrProtocol);
      }
      Writer w;
      w.byte(kMsgServiceAccept).string("ssh-userauth");
      if (base::Error err = t_.readerSender().send(w.bytes())) return err;
    }
    if (!c_.banner.empty()) {
      Writer w;
      w.byte(kMsgUserauthBanner).string(c_.banner).string("");
      if (base::Error err = t_.readerSender().send(w.bytes())) return err;
    }

    bool firstNone = true;
    for (;;) {
      auto p = t_.readPacket();
      if (!p) return p.error();
      if ((*p)[0] != kMsgUserauthRequest) {
        return base::Error::Wrap(
            fmt::format("ssh: unexpected message {} during authentication", (*p)[0]), ErrProtocol);
      }
      Reader r(std::span<const uint8_t>(*p).subspan(1));
      std::string user, service, method;
      if (!r.string(user) || !r.string(service) || !r.string(method)) {
        return malformed("USERAUTH_REQUEST");
      }
      if (service != kService) {
        t_.disconnect(kDisconnectServiceNotAvailable, "service not available");
        return base::Error::New(fmt::format("ssh: client asked for unknown service {}", service));
      }
      if (!user_.empty() && user != user_) {
        // A user change restarts partial progress (RFC 4252 5): nothing proven carries over.
        methods_.clear();
        if (c_.publicKey) methods_.emplace_back("publickey");
        if (c_.keyboardInteractive) methods_.emplace_back("keyboard-interactive");
        if (c_.password) methods_.emplace_back("password");
        // failures_ and firstNone stay as they are, so switching users earns no new tries.
        state_ = AuthState();
        lastKey_ = PublicKey();
      }
      user_ = user;

      AuthDecision d = AuthDecision::Reject;
      // A method that is not offered keeps Reject and counts, so it uses up a try like a wrong
      // password.
      bool counted = true;
      if (method == "none") {
        // Clients send "none" to learn the list of methods, so the first one is free and later
        // ones count.
        counted = !firstNone;
        firstNone = false;
      } else if (!offered(method)) {
        // Not offered: refused without asking anyone.
      } else if (method == "publickey") {
        auto res = publicKey(r);
        if (!res) return res.error();
        // The query already has its reply, so it must reach neither the failure count nor the
        // FAILURE message below.
        if (!*res) continue;  // a query answered with PK_OK
        d = **res;
      } else if (method == "password") {
        auto res = password(r);
        // The packet holds the password in clear, so it is wiped before the error check, which
        // also covers a malformed request.
        wipeMemory(p->data(), p->size());
        if (!res) return res.error();
        d = *res;
      } else if (method == "keyboard-interactive") {
        Challenge ch(t_);
        d = c_.keyboardInteractive(user, ch, state_);
        // A broken exchange ends authentication whatever the callback decided.
        if (ch.failure()) return ch.failure();
      }

      if (d == AuthDecision::Accept) {
        Writer w;
        w.byte(kMsgUserauthSuccess);
        if (base::Error err = t_.readerSender().send(w.bytes())) return err;
        // lastKey_ is the last key that verified and was not refused. After a partial publickey
        // success completed by a password, method is "password" and the key is still reported.
        return AuthResult{user, method, lastKey_, state_};
      }
      if (d == AuthDecision::Partial) {
        state_.partialMethods.push_back(method);
        // A method that has done its part cannot be used again. With publickey and password
        // offered, a partial publickey success leaves "password" as the list to continue with.
        methods_.erase(std::remove(methods_.begin(), methods_.end(), method), methods_.end());
      } else if (counted && ++failures_ >= c_.maxAuthTries) {
        t_.disconnect(kDisconnectNoMoreAuthMethodsAvailable, "too many authentication failures");
        return ErrTooManyAuthFailures;
      }
      Writer w;
      w.byte(kMsgUserauthFailure).nameList(methods_).boolean(d == AuthDecision::Partial);
      if (base::Error err = t_.readerSender().send(w.bytes())) return err;
    }
  }

 private:
  bool offered(const std::string& method) const {
    return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
  }

  // nullopt when a query was answered with PK_OK (no decision yet).
  base::Result<std::optional<AuthDecision>> publicKey(Reader& r) {
    bool hasSig = false;
    std::string alg;
    Bytes blob;
    if (!r.boolean(hasSig) || !r.string(alg) || !r.string(blob)) {
      return malformed("publickey request");
    }
    auto key = parsePublicKey(blob);
    // An unreadable key is a refusal, not a protocol error, so the client can go on to its next
    // key.
    if (!key) return std::optional<AuthDecision>(AuthDecision::Reject);
    auto algs = key->signatureAlgorithms();
    if (std::find(algs.begin(), algs.end(), alg) == algs.end()) {
      return std::optional<AuthDecision>(AuthDecision::Reject);
    }
    if (!hasSig) {
      if (!r.empty()) return malformed("publickey query");
      // Only asks whether the key would do: never a success, whatever the callback says.
      if (c_.publicKey(PublicKeyRequest{user_, *key, false, state_}) == AuthDecision::Reject) {
        return std::optional<AuthDecision>(AuthDecision::Reject);
      }
      Writer w;
      // Accept and Partial both lead here. The decision that matters is asked for again once a
      // signature has been verified.
      w.byte(kMsgUserauthPkOk).string(alg).string(blob);
      if (base::Error err = t_.readerSender().send(w.bytes())) return err;
      return std::optional<AuthDecision>();
    }
    std::span<const uint8_t> sig;
    if (!r.string(sig) || !r.empty()) return malformed("publickey request");
    // RFC 4252 7: session id, then the request exactly as the client built it.
    Writer data;
    // The session id binds the signature to this connection, so one made for another session does
    // not verify. Field order and the true flag must match the client's, or every signature fails.
    data.string(t_.sessionId())
        .byte(kMsgUserauthRequest)
        .string(user_)
        .string(kService)
        .string("publickey")
        .boolean(true)
        .string(alg)
        .string(blob);
    VerifyOptions opts;
    opts.algorithm = alg;
    // verify() returns an error, so true means the signature is bad; the callback is then not
    // asked.
    if (key->verify(data.bytes(), sig, opts)) {
      return std::optional<AuthDecision>(AuthDecision::Reject);
    }
    AuthDecision d = c_.publicKey(PublicKeyRequest{user_, *key, true, state_});
    // Partial counts as proof as well, so the key is kept for later callbacks through state_, once
    // even if it is proven again.
    if (d != AuthDecision::Reject) {
      lastKey_ = *key;
      auto& keys = state_.verifiedKeys;
      if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    }
    return std::optional<AuthDecision>(d);
  }

  base::Result<AuthDecision> password(Reader& r) {
    bool change = false;
    std::string pw;
    if (!r.boolean(change) || !r.string(pw)) return malformed("password request");
    // A password change is refused without calling the callback, and the new password that would
    // follow is not read.
    AuthDecision d = change ? AuthDecision::Reject : c_.password(user_, pw, state_);
    if (!pw.empty()) wipeMemory(pw.data(), pw.size());
    return d;
  }

  Transport& t_;
  const ServerAuthConfig& c_;
  std::vector<std::string> methods_;
  std::string user_;
  int failures_ = 0;
  AuthState state_;
  PublicKey lastKey_;
};

}  // namespace

base::Result<AuthResult> authenticateServer(Transport& transport, const ServerAuthConfig& config) {
  // The object lives for this one call, so failures, proven keys and the offered methods start
  // afresh each time.
  return ServerAuth(transport, config).run();
}

}  // namespace ssh
