// The loopback SSH server of a share: it terminates the local tools' SSH connections itself
// (its own in-memory host key, the operator's key or a one-time password) and mirrors every
// session a local client opens onto a new session channel of the agent's current inner
// connection, passing data, requests, replies, exit reports and end of file both ways.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/channel.h"
#include "ssh/connection.h"
#include "ssh/keys.h"
#include "ssh/secret.h"
#include "ssh/server.h"
#include "transport/listener.h"

namespace master {

// Asked once for every local session: the agent's current inner connection (it may be dead
// while the link reconnects).
using InnerFunc = std::function<std::shared_ptr<ssh::Connection>()>;

class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  // Local sessions a single connection may hold open at once; more are refused (resource
  // shortage), so one client cannot pile up agent channels and threads without bound.
  static constexpr size_t kMaxSessionsPerConnection = 64;

  // A server with a fresh Ed25519 host key that accepts `allowed` only.
  static base::Result<std::shared_ptr<LocalServer>> NewLocalServer(InnerFunc inner,
                                                                   ssh::PublicKey allowed);

  // Also accepts exactly `password` (compared in constant time). Call before Serve.
  void AllowPassword(std::string_view password);
  // The public half of the host key.
  ssh::PublicKey HostKey() const;

  // Receives one line per relayed command or shell, from several threads at once; set before
  // Serve.
  std::function<void(std::string_view)> Log = [](std::string_view) {};

  // Accepts connections until the listener is closed (no error then) or accepting fails.
  // Connections already accepted live on until their clients leave.
  base::Error Serve(transport::TcpListener& listener);

 private:
  struct Session;

  LocalServer(InnerFunc inner, ssh::PublicKey allowed, ssh::Signer hostKey);
  ssh::ServerConfig config() const;
  void handle(std::shared_ptr<ssh::Stream> stream);
  void proxy(ssh::IncomingChannel local);
  void logRequest(const ssh::IncomingChannelRequest& req);

  const InnerFunc inner_;
  const ssh::PublicKey allowed_;
  const ssh::Signer hostKey_;
  std::shared_ptr<const ssh::SecretBytes> password_;
};

// Relays the requests arriving on `from` to `to` strictly in order, each with its type,
// want-reply flag and payload, and answers each with the target's answer, until `from` has no
// more requests. With `lock`, each request is first shown to `log`, and the lock is held from
// sending it until it is answered.
void forwardRequests(ssh::Channel& from, ssh::Channel& to, std::mutex* lock = nullptr,
                     const std::function<void(const ssh::IncomingChannelRequest&)>& log = {});

}  // namespace master
