// The loopback SSH server of a share: it terminates the local tools' SSH connections itself
// (its own in-memory host key, the operator's key or a one-time password) and mirrors every
// session a local client opens onto a new session channel of the agent's current inner
// connection, passing data, requests, replies, exit reports and end of file both ways.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "master/thread_group.h"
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

class LocalServer {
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

  // Connections that have not logged in yet. Any local account can open them, so they are
  // few and short-lived: each is closed when its client has not logged in within the grace
  // time, and a new connection that finds the cap reached pushes out the oldest of them.
  // Whoever holds idle connections open therefore cannot keep the operator out: the
  // operator's own login, once it arrives, is the newest and gets its turn at once. The cap
  // stays well above a burst of parallel logins from the operator's own tools, each of which
  // costs two threads and two descriptors until it has logged in.
  struct LoginLimits {
    size_t maxPending = 64;
    std::chrono::milliseconds graceTime = std::chrono::seconds(30);
  };
  // Call before Serve.
  void SetLoginLimits(LoginLimits limits) { limits_ = limits; }

  // Accepts connections until the listener is closed (no error then) or accepting fails.
  // Connections already accepted live on until their clients leave or Close() is called.
  // Threads and descriptors of connections not logged in yet stay within the login limits.
  base::Error Serve(transport::TcpListener& listener);

  // Ends every connection Serve accepted (logged in or not) and joins their threads and those
  // of their sessions. Call after the listener is closed and Serve has returned. A session
  // whose channel open the agent has not answered yet is waited for until the agent answers
  // or its connection ends.
  void Close();
  ~LocalServer();

 private:
  struct Pending {
    uint64_t id;
    std::shared_ptr<ssh::Stream> stream;
    std::chrono::steady_clock::time_point deadline;
  };

  LocalServer(InnerFunc inner, ssh::PublicKey allowed, ssh::Signer hostKey);
  ssh::ServerConfig config() const;
  // Waits for a free place among the connections not logged in, pushing out the oldest one
  // when needed; false when the server is closing.
  bool admit(uint64_t id, const std::shared_ptr<ssh::Stream>& stream);
  // The login of connection `id` has ended; whether it may go on (not pushed out or expired).
  bool loginEnded(uint64_t id);
  // Closes connections whose grace time has passed, until the server closes.
  void watchGraceTime();
  void handle(uint64_t id, std::shared_ptr<ssh::Stream> stream);
  void proxy(ssh::IncomingChannel local);
  void logRequest(const ssh::IncomingChannelRequest& req);

  const InnerFunc inner_;
  const ssh::PublicKey allowed_;
  const ssh::Signer hostKey_;
  std::shared_ptr<const ssh::SecretBytes> password_;
  LoginLimits limits_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Pending> pending_;  // in arrival order; pushed-out and expired ones removed
  size_t loggingIn_ = 0;        // connection threads still in their login, removed ones too
  uint64_t nextId_ = 0;
  bool closing_ = false;
  std::thread graceWatch_;
  ThreadGroup connections_;
};

// Serve on a thread of its own for as long as the scope lasts. The scope's end closes the
// listener, waits for Serve to return and closes the server: its connections end and every
// thread it started is joined.
class ServingScope {
 public:
  ServingScope(std::shared_ptr<LocalServer> server,
               std::shared_ptr<transport::TcpListener> listener);
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  std::shared_ptr<LocalServer> server_;
  std::shared_ptr<transport::TcpListener> listener_;
  std::thread serving_;
};

// Relays the requests arriving on `from` to `to` strictly in order, each with its type,
// want-reply flag and payload, and answers each with the target's answer, until `from` has no
// more requests. With `lock`, each request is first shown to `log`, and the lock is held from
// sending it until it is answered.
void forwardRequests(ssh::Channel& from, ssh::Channel& to, std::mutex* lock = nullptr,
                     const std::function<void(const ssh::IncomingChannelRequest&)>& log = {});

}  // namespace master
