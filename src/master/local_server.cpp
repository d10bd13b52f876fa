#include "master/local_server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <thread>

#include "base/text.h"
#include "ssh/messages.h"
#include "ssh/mux.h"

namespace master {

namespace {

constexpr std::string_view kServerVersion = "SSH-2.0-corvane-master";
constexpr int kMaxAuthTries = 3;
constexpr size_t kCopyBuffer = 64 * 1024;

// Copies `from` into `to` until `from` ends or either side fails.
void copyStream(ssh::Stream& from, ssh::Stream& to) {
  std::array<uint8_t, kCopyBuffer> buf;
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) return;
    if (to.write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

}  // namespace

void forwardRequests(ssh::Channel& from, ssh::Channel& to, std::mutex* lock,
                     const std::function<void(const ssh::IncomingChannelRequest&)>& log) {
  for (;;) {
    auto req = from.acceptRequest();
    if (!req) return;
    std::unique_lock<std::mutex> held;
    if (lock) {
      if (log) log(*req);
      held = std::unique_lock(*lock);
    }
    auto answered = to.sendRequest(req->type(), req->wantReply(), req->payload());
    if (req->wantReply()) req->reply(answered && *answered);
  }
}

LocalServer::LocalServer(InnerFunc inner, ssh::PublicKey allowed, ssh::Signer hostKey)
    : inner_(std::move(inner)), allowed_(std::move(allowed)), hostKey_(std::move(hostKey)) {}

base::Result<std::shared_ptr<LocalServer>> LocalServer::NewLocalServer(InnerFunc inner,
                                                                       ssh::PublicKey allowed) {
  ssh::Signer key = ssh::generateEd25519();
  if (!key) return base::Error::New("ssh: generating the host key failed");
  return std::shared_ptr<LocalServer>(
      new LocalServer(std::move(inner), std::move(allowed), std::move(key)));
}

void LocalServer::AllowPassword(std::string_view password) {
  auto secret = std::make_shared<ssh::SecretBytes>(password.size());
  std::copy(password.begin(), password.end(), secret->data());
  password_ = std::move(secret);
}

ssh::PublicKey LocalServer::HostKey() const { return hostKey_.publicKey(); }

ssh::ServerConfig LocalServer::config() const {
  ssh::ServerConfig cfg;
  cfg.hostKeys = {hostKey_};
  cfg.serverVersion = std::string(kServerVersion);
  cfg.auth.maxAuthTries = kMaxAuthTries;
  cfg.auth.publicKey = [allowed = allowed_](const ssh::PublicKeyRequest& r) {
    return r.key.blob() == allowed.blob() ? ssh::AuthDecision::Accept : ssh::AuthDecision::Reject;
  };
  if (password_) {
    cfg.auth.password = [want = password_](const std::string&, const std::string& given,
                                           const ssh::AuthState&) {
      const bool same = given.size() == want->size() &&
                        CRYPTO_memcmp(given.data(), want->data(), want->size()) == 0;
      return same ? ssh::AuthDecision::Accept : ssh::AuthDecision::Reject;
    };
  }
  // Only sessions are mirrored: forwarding channels of every kind and global requests (remote
  // forwarding, keepalives) are refused by the connection's reader itself.
  cfg.mux.channelTypes = {"session"};
  cfg.mux.unknownChannelTypeMessage = [](const std::string&) {
    return std::string("only session channels are supported");
  };
  cfg.mux.refuseGlobalRequests = true;
  return cfg;
}

LocalServer::~LocalServer() { Close(); }

base::Error LocalServer::Serve(transport::TcpListener& listener) {
  {
    std::lock_guard lock(mu_);
    if (!closing_ && !graceWatch_.joinable()) {
      graceWatch_ = std::thread([this] { watchGraceTime(); });
    }
  }
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (base::is(conn.error(), transport::ErrListenerClosed)) return base::Error();
      return conn.error();
    }
    std::shared_ptr<ssh::Stream> stream(std::move(*conn));
    const uint64_t id = nextId_++;
    if (!admit(id, stream)) {
      stream->close();
      continue;
    }
    // Closing the socket ends the connection in every stage: the login's reads fail, and a
    // logged-in connection ends with its sessions.
    if (!connections_.start([this, id, stream] { handle(id, stream); },
                            [stream] { stream->close(); })) {
      loginEnded(id);
      stream->close();
    }
  }
}

bool LocalServer::admit(uint64_t id, const std::shared_ptr<ssh::Stream>& stream) {
  std::unique_lock lock(mu_);
  const size_t cap = std::max<size_t>(limits_.maxPending, 1);
  while (!closing_ && loggingIn_ >= cap) {
    // Pushed out connections end at once; their threads leave their login soon after.
    if (!pending_.empty()) {
      pending_.front().stream->close();
      pending_.pop_front();
    }
    changed_.wait(lock);
  }
  if (closing_) return false;
  ++loggingIn_;
  pending_.push_back({id, stream, std::chrono::steady_clock::now() + limits_.graceTime});
  changed_.notify_all();
  return true;
}

bool LocalServer::loginEnded(uint64_t id) {
  std::lock_guard lock(mu_);
  --loggingIn_;
  changed_.notify_all();
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

void LocalServer::watchGraceTime() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // Arrival order is deadline order: the grace time is the same for all.
    const auto deadline = pending_.front().deadline;
    if (std::chrono::steady_clock::now() >= deadline) {
      pending_.front().stream->close();
      pending_.pop_front();
      continue;
    }
    changed_.wait_until(lock, deadline);
  }
}

void LocalServer::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  if (graceWatch_.joinable()) graceWatch_.join();
  connections_.stop();
}

ServingScope::ServingScope(std::shared_ptr<LocalServer> server,
                           std::shared_ptr<transport::TcpListener> listener)
    : server_(std::move(server)), listener_(std::move(listener)) {
  // Its result is of no use: the scope's end is what ends it.
  serving_ =
      std::thread([this] { [[maybe_unused]] base::Error ignored = server_->Serve(*listener_); });
}

ServingScope::~ServingScope() {
  listener_->close();
  serving_.join();
  server_->Close();
}

void LocalServer::handle(uint64_t id, std::shared_ptr<ssh::Stream> stream) {
  const ssh::Server server(config());
  auto accepted = server.accept(std::move(stream));
  const bool admitted = loginEnded(id);
  if (!accepted) return;  // the stream is closed; a failed login is not news for the console
  std::shared_ptr<ssh::ServerConn> conn = std::move(*accepted);
  if (!admitted) {
    // Pushed out or out of time just as the login succeeded.
    conn->close();
    return;
  }
  {
    // Joined when the connection has ended: every channel call fails then, so they end
    // promptly.
    ThreadGroup sessions;
    for (;;) {
      auto local = conn->acceptChannel("session");
      if (!local) break;
      if (sessions.running() >= kMaxSessionsPerConnection) {
        local->reject(ssh::kOpenResourceShortage, "too many sessions on this connection");
        continue;
      }
      auto channel = std::make_shared<ssh::IncomingChannel>(std::move(*local));
      sessions.start([this, channel] { proxy(std::move(*channel)); }, {});
    }
    conn->close();
  }
}

void LocalServer::proxy(ssh::IncomingChannel local) {
  std::shared_ptr<ssh::Connection> inner = inner_ ? inner_() : nullptr;
  if (!inner) {
    local.reject(ssh::kOpenConnectFailed, "connection to the agent is down, reconnecting: " +
                                              base::Error(ssh::ErrConnClosed).message());
    return;
  }
  const std::string type = local.type();
  const ssh::Bytes extra(local.extraData().begin(), local.extraData().end());
  auto opened = inner->openChannel(type, extra);
  if (!opened) {
    if (auto refusal = ssh::asOpenChannelError(opened.error())) {
      local.reject(refusal->reason, refusal->message);
    } else {
      local.reject(ssh::kOpenConnectFailed,
                   "connection to the agent is down, reconnecting: " + opened.error().message());
    }
    return;
  }
  ssh::Channel agent = std::move(*opened);
  auto accepted = local.accept();
  if (!accepted) {
    agent.close();
    return;
  }
  ssh::Channel client = std::move(*accepted);
  // The client runs on this machine: data that arrives from across the link at once need not
  // fill its whole window, and OpenSSH's client slows down as its buffers grow.
  client.paceSends();
  std::mutex sessionLock;

  // Requests from the local client; when the client closes its channel, so does the agent's.
  std::thread requestsIn([&] {
    forwardRequests(client, agent, &sessionLock,
                    [this](const ssh::IncomingChannelRequest& r) { logRequest(r); });
    agent.close();
  });
  // Input; its end becomes the agent's end of file.
  std::thread input([&] {
    copyStream(client, agent);
    agent.closeWrite();
  });
  std::thread errors([&] {
    ssh::ChannelStderr from = agent.stderrStream();
    ssh::ChannelStderr to = client.stderrStream();
    copyStream(from, to);
  });
  // Requests from the agent, the exit report among them; they end with the agent channel.
  std::thread requestsOut([&] { forwardRequests(agent, client); });
  copyStream(agent, client);
  errors.join();
  requestsOut.join();

  client.closeWrite();
  {
    std::lock_guard held(sessionLock);
    client.close();
  }
  // Both end now that the local channel is closed.
  input.join();
  requestsIn.join();
}

void LocalServer::logRequest(const ssh::IncomingChannelRequest& req) {
  if (req.type() == "exec") {
    ssh::Reader r(req.payload());
    std::string command;
    if (r.string(command) && r.empty()) Log(fmt::format("Befehl: {}", base::quote(command)));
  } else if (req.type() == "shell") {
    Log("interaktive Shell geöffnet");
  }
}

}  // namespace master
