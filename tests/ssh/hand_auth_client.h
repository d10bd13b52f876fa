// A client that speaks "ssh-userauth" packet by packet over our client transport, so tests
// can send exactly what a hostile client would: key queries without signatures, signatures
// by another key, second factors without a first.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/transport.h"

namespace sshtest {

// Speaks "ssh-userauth" packet by packet over our client transport.
class HandClient {
 public:
  explicit HandClient(std::shared_ptr<ssh::Transport> t) : t_(std::move(t)) {}

  bool startService() {
    ssh::Writer w;
    w.byte(ssh::kMsgServiceRequest).string("ssh-userauth");
    if (t_->writePacket(w.bytes())) return false;
    auto p = t_->readPacket();
    return p.ok() && (*p)[0] == ssh::kMsgServiceAccept;
  }

  // A publickey request for `key`: a query when `signer` is empty, else signed by `signer`
  // (which may hold another key than the one named).
  uint8_t publicKey(const std::string& user, const ssh::PublicKey& key, const ssh::Signer& signer) {
    const std::string alg = key.signatureAlgorithms()[0];
    ssh::Writer w;
    w.byte(ssh::kMsgUserauthRequest).string(user).string("ssh-connection").string("publickey");
    w.boolean(static_cast<bool>(signer)).string(alg).string(key.blob());
    if (signer) {
      ssh::Writer data;
      data.string(t_->sessionId());
      data.raw(w.bytes());
      auto sig = signer.sign(data.bytes(), alg);
      if (!sig) return 0;
      w.string(*sig);
    }
    return exchange(w);
  }

  // A keyboard-interactive request answering every question with `answer`.
  uint8_t keyboardInteractive(const std::string& user, const std::string& answer) {
    ssh::Writer w;
    w.byte(ssh::kMsgUserauthRequest).string(user).string("ssh-connection");
    w.string("keyboard-interactive").string("").string("");
    if (t_->writePacket(w.bytes())) return 0;
    for (;;) {
      auto p = read();
      if (p.empty() || p[0] != ssh::kMsgUserauthInfoRequest) return p.empty() ? 0 : p[0];
      ssh::Reader r(std::span<const uint8_t>(p).subspan(1));
      std::string name, instruction, lang;
      uint32_t count = 0;
      if (!r.string(name) || !r.string(instruction) || !r.string(lang) || !r.u32(count)) return 0;
      ssh::Writer resp;
      resp.byte(ssh::kMsgUserauthInfoResponse).u32(count);
      for (uint32_t i = 0; i < count; ++i) resp.string(answer);
      if (t_->writePacket(resp.bytes())) return 0;
    }
  }

  uint8_t password(const std::string& user, const std::string& pw) {
    ssh::Writer w;
    w.byte(ssh::kMsgUserauthRequest).string(user).string("ssh-connection").string("password");
    w.boolean(false).string(pw);
    return exchange(w);
  }

  // Whether the latest USERAUTH_FAILURE announced partial success.
  bool lastPartial() const { return lastPartial_; }

 private:
  uint8_t exchange(const ssh::Writer& w) {
    if (t_->writePacket(w.bytes())) return 0;
    auto p = read();
    return p.empty() ? 0 : p[0];
  }

  ssh::Bytes read() {
    for (;;) {
      auto p = t_->readPacket();
      if (!p) return {};
      if ((*p)[0] == ssh::kMsgUserauthBanner) continue;
      if ((*p)[0] == ssh::kMsgUserauthFailure) {
        ssh::Reader r(std::span<const uint8_t>(*p).subspan(1));
        std::vector<std::string> methods;
        lastPartial_ = r.nameList(methods) && r.boolean(lastPartial_) && lastPartial_;
      }
      return std::move(*p);
    }
  }

  std::shared_ptr<ssh::Transport> t_;
  bool lastPartial_ = false;
};

}  // namespace sshtest
