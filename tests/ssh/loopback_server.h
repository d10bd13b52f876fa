// Our SSH server on a loopback port for other programs' clients (OpenSSH's ssh and sftp,
// Dropbear's dbclient): sessions as sshtest::SessionServer runs them, direct-tcpip refused
// with a message of its own. Header-only.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ssh/messages.h"
#include "ssh/server.h"
#include "ssh/socket_stream.h"
#include "ssh_test_util.h"

namespace sshtest {

class LoopbackServer {
 public:
  explicit LoopbackServer(ssh::ServerConfig config) : server_(std::move(config)) {
    auto l = ssh::LoopbackListener::listen();
    if (!l) throw std::runtime_error("listen");
    listener_ = std::move(*l);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    listener_->close();
    thread_.join();
    for (auto& c : connections()) c->close();
    for (auto& t : handlers_) t.join();  // no new handlers after the accept loop ended
    sessions_.clear();
  }

  uint16_t port() const { return listener_->port(); }
  std::vector<std::shared_ptr<ssh::ServerConn>> connections() {
    std::lock_guard lock(mu_);
    return conns_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = listener_->accept();
      if (!s) return;
      std::lock_guard lock(mu_);
      handlers_.emplace_back(
          [this, st = std::shared_ptr<ssh::Stream>(std::move(*s))] { serve(st); });
    }
  }

  void serve(std::shared_ptr<ssh::Stream> stream) {
    auto conn = server_.accept(stream);
    if (!conn) return;
    {
      std::lock_guard lock(mu_);
      conns_.push_back(*conn);
      sessions_.push_back(std::make_unique<SessionServer>(*conn));
    }
    for (;;) {
      auto in = (*conn)->acceptChannel("direct-tcpip");
      if (!in) return;
      in->reject(ssh::kOpenAdministrativelyProhibited, "forwarding is off on this test server");
    }
  }

  ssh::Server server_;
  std::unique_ptr<ssh::LoopbackListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::vector<std::shared_ptr<ssh::ServerConn>> conns_;
  std::vector<std::unique_ptr<SessionServer>> sessions_;
};

}  // namespace sshtest
