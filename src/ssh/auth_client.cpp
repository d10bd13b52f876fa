#include "ssh/auth_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/secret.h"

namespace ssh {

const base::Error ErrUnableToAuthenticate = base::Error::New("ssh: unable to authenticate");

namespace {

constexpr std::string_view kService = "ssh-connection";

enum class Outcome { Success, Failure, Partial };

struct Reply {
  Outcome outcome = Outcome::Failure;
  std::vector<std::string> methods;  // methods that can continue (after a failure)
};

base::Error malformed(std::string_view what) {
  return base::Error::Wrap(fmt::format("ssh: malformed {}", what), ErrProtocol);
}

// Wipes a string that held a password or an answer.
void wipeString(std::string& s) {
  if (!s.empty()) wipeMemory(s.data(), s.size());
  s.clear();
}

// The authenticating thread is the connection's reader, so it sends on the reader's path: a
// rekey our own limits start mid-dialogue is finished only by its next read.
class ClientAuth {
 public:
  ClientAuth(Transport& t, const ClientAuthConfig& c) : t_(t), c_(c) {}

  base::Error run() {
    // The "none" request follows the service request at once: the server handles them in
    // order, and waiting for the acceptance would cost a round trip.
    {
      Writer w;
      w.byte(kMsgServiceRequest).string("ssh-userauth");
      if (base::Error err = t_.readerSender().send(w.bytes())) return err;
    }
    Writer none = request("none");
    if (base::Error err = t_.readerSender().send(none.bytes())) return err;
    // A lone key whose signature algorithm does not hang on the server's list follows at once:
    // the server answers in order, so its answer comes right after the one to "none" and the
    // round trip that would learn the allowed methods first is saved. Should "none" itself
    // succeed, the server ignores the signed request that follows (RFC 4252 5.1).
    const Signer* ahead = signerToSendAhead();
    if (ahead) {
      const std::string alg = chooseSignatureAlgorithm(ahead->publicKey(), t_.serverSigAlgs());
      if (base::Error err = sendSignedPublicKey(*ahead, alg)) return err;
    }
    auto accept = next();
    if (!accept) return accept.error();
    if ((*accept)[0] != kMsgServiceAccept) {
      return base::Error::Wrap(
          fmt::format("ssh: expected SERVICE_ACCEPT, got message {}", (*accept)[0]), ErrProtocol);
    }
    auto r = readResult();
    if (!r) return r.error();
    tried_.emplace_back("none");
    if (r->outcome == Outcome::Success) return base::Error();
    allowed_ = r->methods;

    // Each configured method once, in order, while the server still lists it. After a partial
    // success the server's new list decides what comes next.
    std::vector<bool> done(c_.methods.size(), false);
    if (ahead) {
      done[0] = true;
      tried_.emplace_back("publickey");
      auto result = readResult();
      if (!result) return result.error();
      if (result->outcome == Outcome::Success) return base::Error();
      allowed_ = result->methods;
    }
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t i = 0; i < c_.methods.size(); ++i) {
        const AuthMethod& m = c_.methods[i];
        if (done[i] || !isAllowed(m.name())) continue;
        done[i] = true;
        progress = true;
        if (std::find(tried_.begin(), tried_.end(), m.name()) == tried_.end()) {
          tried_.emplace_back(m.name());
        }
        auto result = tryMethod(m);
        if (!result) return result.error();
        if (result->outcome == Outcome::Success) return base::Error();
        allowed_ = result->methods;
        if (result->outcome == Outcome::Partial) break;  // restart from the first method
      }
    }
    std::string list;
    for (const auto& name : tried_) {
      if (!list.empty()) list += ' ';
      list += name;
    }
    return base::Error::Wrap(
        fmt::format("ssh: unable to authenticate, attempted methods [{}], no supported methods "
                    "remain",
                    list),
        ErrUnableToAuthenticate);
  }

 private:
  bool isAllowed(std::string_view name) const {
    return std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
  }

  Writer request(std::string_view method) const {
    Writer w;
    w.byte(kMsgUserauthRequest).string(c_.user).string(kService).string(method);
    return w;
  }

  // The next packet, with banners passed on.
  base::Result<Bytes> next() {
    for (;;) {
      auto p = t_.readPacket();
      if (!p) return p.error();
      if ((*p)[0] != kMsgUserauthBanner) return p;
      Reader r(std::span<const uint8_t>(*p).subspan(1));
      std::string text;
      if (!r.string(text)) return malformed("banner");
      if (c_.banner) c_.banner(text);
    }
  }

  // The server's answer: SUCCESS or FAILURE (in `result`), or a method-specific message
  // (60..79) in `specific`.
  struct Answer {
    std::optional<Reply> result;
    Bytes specific;
  };

  base::Result<Answer> readAnswer() {
    auto p = next();
    if (!p) return p.error();
    const uint8_t msg = (*p)[0];
    Answer a;
    if (msg == kMsgUserauthSuccess) {
      a.result = Reply{Outcome::Success, {}};
    } else if (msg == kMsgUserauthFailure) {
      Reader r(std::span<const uint8_t>(*p).subspan(1));
      Reply reply;
      bool partial = false;
      if (!r.nameList(reply.methods) || !r.boolean(partial)) return malformed("USERAUTH_FAILURE");
      reply.outcome = partial ? Outcome::Partial : Outcome::Failure;
      a.result = std::move(reply);
    } else if (msg >= 60 && msg <= 79) {
      a.specific = std::move(*p);
    } else {
      return base::Error::Wrap(fmt::format("ssh: unexpected message {} during authentication", msg),
                               ErrProtocol);
    }
    return a;
  }

  base::Result<Reply> readResult() {
    auto a = readAnswer();
    if (!a) return a.error();
    if (!a->result) {
      return base::Error::Wrap(
          fmt::format("ssh: unexpected message {} during authentication", a->specific[0]),
          ErrProtocol);
    }
    return *a->result;
  }

  base::Result<Reply> tryMethod(const AuthMethod& m) {
    switch (m.kind) {
      case AuthMethod::Kind::PublicKey:
        return tryPublicKeys(m.signers);
      case AuthMethod::Kind::Password:
        return tryPassword(m.passwordCallback);
      case AuthMethod::Kind::KeyboardInteractive:
        return tryKeyboardInteractive(m.promptCallback);
    }
    return Reply{};
  }

  base::Result<Reply> tryPublicKeys(const std::vector<Signer>& signers) {
    Reply last{Outcome::Failure, allowed_};
    // With several keys, ask first whether a key is acceptable, so that no signature is made
    // in vain (an agent may ask its user for each); a single key signs at once, which saves a
    // round trip.
    const bool ask =
        std::count_if(signers.begin(), signers.end(), [](const Signer& s) { return bool(s); }) > 1;
    for (const Signer& s : signers) {
      if (!s) continue;
      const PublicKey& key = s.publicKey();
      const std::string alg = chooseSignatureAlgorithm(key, t_.serverSigAlgs());
      if (ask) {
        Writer query = request("publickey");
        query.boolean(false).string(alg).string(key.blob());
        if (base::Error err = t_.readerSender().send(query.bytes())) return err;
        auto a = readAnswer();
        if (!a) return a.error();
        if (a->result) {
          last = *a->result;
          if (last.outcome != Outcome::Failure || !listsPublicKey(last)) return last;
          continue;
        }
        if (a->specific[0] != kMsgUserauthPkOk) return malformed("answer to a publickey query");
      }
      if (base::Error err = sendSignedPublicKey(s, alg)) return err;
      auto r = readResult();
      if (!r) return r.error();
      last = *r;
      if (last.outcome != Outcome::Failure || !listsPublicKey(last)) return last;
    }
    return last;
  }

  // The first method's key when it is the only one and its algorithm is known before the
  // server's extensions arrive (every key type but RSA names its one algorithm).
  const Signer* signerToSendAhead() const {
    if (c_.methods.empty() || c_.methods[0].kind != AuthMethod::Kind::PublicKey) return nullptr;
    const Signer* only = nullptr;
    for (const Signer& s : c_.methods[0].signers) {
      if (!s) continue;
      if (only) return nullptr;
      only = &s;
    }
    if (!only || only->publicKey().type() == kKeyRsa) return nullptr;
    return only;
  }

  base::Error sendSignedPublicKey(const Signer& s, const std::string& alg) {
    const PublicKey& key = s.publicKey();
    // RFC 4252 7: the signature covers the session id and the request as sent.
    Writer signedData;
    signedData.string(t_.sessionId())
        .byte(kMsgUserauthRequest)
        .string(c_.user)
        .string(kService)
        .string("publickey")
        .boolean(true)
        .string(alg)
        .string(key.blob());
    auto sig = s.sign(signedData.bytes(), alg);
    if (!sig) return sig.error();
    Writer req = request("publickey");
    req.boolean(true).string(alg).string(key.blob()).string(*sig);
    return t_.readerSender().send(req.bytes());
  }

  static bool listsPublicKey(const Reply& r) {
    return std::find(r.methods.begin(), r.methods.end(), "publickey") != r.methods.end();
  }

  base::Result<Reply> tryPassword(const PasswordCallback& cb) {
    if (!cb) return Reply{Outcome::Failure, allowed_};
    auto pw = cb();
    if (!pw) return pw.error();
    Writer w = request("password");
    w.boolean(false).string(*pw);
    wipeString(*pw);
    base::Error err = t_.readerSender().send(w.bytes());
    Bytes sent = std::move(w).take();
    wipeMemory(sent.data(), sent.size());
    if (err) return err;
    auto a = readAnswer();
    if (!a) return a.error();
    if (a->result) return *a->result;
    // A password change request counts as a refusal: we have no new password to give.
    return Reply{Outcome::Failure, allowed_};
  }

  base::Result<Reply> tryKeyboardInteractive(const KeyboardInteractivePrompt& cb) {
    if (!cb) return Reply{Outcome::Failure, allowed_};
    Writer w = request("keyboard-interactive");
    w.string("").string("");  // language tag, submethods
    if (base::Error err = t_.readerSender().send(w.bytes())) return err;
    for (;;) {
      auto a = readAnswer();
      if (!a) return a.error();
      if (a->result) return *a->result;
      const Bytes& p = a->specific;
      if (p[0] != kMsgUserauthInfoRequest) return malformed("keyboard-interactive message");
      Reader r(std::span<const uint8_t>(p).subspan(1));
      std::string name, instruction, lang;
      uint32_t count = 0;
      if (!r.string(name) || !r.string(instruction) || !r.string(lang) || !r.u32(count)) {
        return malformed("USERAUTH_INFO_REQUEST");
      }
      if (count > 64) return malformed("USERAUTH_INFO_REQUEST: too many prompts");
      Writer resp;
      resp.byte(kMsgUserauthInfoResponse).u32(count);
      for (uint32_t i = 0; i < count; ++i) {
        std::string prompt;
        bool echo = false;
        if (!r.string(prompt) || !r.boolean(echo)) return malformed("USERAUTH_INFO_REQUEST");
        auto answer = cb(name, instruction, prompt, echo);
        if (!answer) return answer.error();
        resp.string(*answer);
        wipeString(*answer);
      }
      if (!r.empty()) return malformed("USERAUTH_INFO_REQUEST");
      base::Error err = t_.readerSender().send(resp.bytes());
      Bytes sent = std::move(resp).take();
      wipeMemory(sent.data(), sent.size());
      if (err) return err;
    }
  }

  Transport& t_;
  const ClientAuthConfig& c_;
  std::vector<std::string> allowed_;
  std::vector<std::string> tried_;
};

}  // namespace

AuthMethod AuthMethod::publicKeys(std::vector<Signer> signers) {
  AuthMethod m;
  m.kind = Kind::PublicKey;
  m.signers = std::move(signers);
  return m;
}

AuthMethod AuthMethod::password(PasswordCallback callback) {
  AuthMethod m;
  m.kind = Kind::Password;
  m.passwordCallback = std::move(callback);
  return m;
}

AuthMethod AuthMethod::keyboardInteractive(KeyboardInteractivePrompt callback) {
  AuthMethod m;
  m.kind = Kind::KeyboardInteractive;
  m.promptCallback = std::move(callback);
  return m;
}

std::string_view AuthMethod::name() const {
  switch (kind) {
    case Kind::PublicKey:
      return "publickey";
    case Kind::Password:
      return "password";
    case Kind::KeyboardInteractive:
      return "keyboard-interactive";
  }
  return "";
}

std::string chooseSignatureAlgorithm(const PublicKey& key,
                                     const std::vector<std::string>& serverSigAlgs) {
  if (key.type() != kKeyRsa) return key.type();
  for (std::string_view alg : {kSigRsaSha512, kSigRsaSha256}) {
    if (std::find(serverSigAlgs.begin(), serverSigAlgs.end(), alg) != serverSigAlgs.end()) {
      return std::string(alg);
    }
  }
  return std::string(kSigRsaSha256);
}

base::Error authenticateClient(Transport& transport, const ClientAuthConfig& config) {
  return ClientAuth(transport, config).run();
}

}  // namespace ssh
