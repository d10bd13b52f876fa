// What an established SSH connection offers in either role: the Mux operations over an
// authenticated transport. ssh::Client and ssh::ServerConn are the two ways to get one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event.h"
#include "ssh/channel.h"
#include "ssh/keys.h"
#include "ssh/mux.h"
#include "ssh/session.h"
#include "ssh/transport.h"

namespace ssh {

class Connection {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Global requests both ways (raw payloads; replies in order, one outstanding at a time).
  base::Result<GlobalReply> sendRequest(std::string_view name, bool wantReply,
                                        std::span<const uint8_t> payload = {});
  base::Result<IncomingGlobalRequest> acceptGlobalRequest();

  // Channels of any type both ways; refusals carry reason and message (asOpenChannelError).
  base::Result<Channel> openChannel(std::string_view type, std::span<const uint8_t> extra = {});
  void registerChannelType(std::string type);
  base::Result<IncomingChannel> acceptChannel(std::string_view type);

  // A "session" channel.
  base::Result<Session> newSession();
  // A "direct-tcpip" channel to host:port, naming originHost:originPort as its source.
  base::Result<Channel> dialDirectTcpip(std::string_view host, uint32_t port,
                                        std::string_view originHost = "127.0.0.1",
                                        uint32_t originPort = 0);

  // Waits for the end of the connection and returns why (ErrConnClosed after close()).
  base::Error wait();
  base::Event done() const;
  // Ends the connection from any thread; every blocked call wakes.
  void close();

  const Bytes& sessionId() const { return transport_->sessionId(); }
  const std::string& clientVersion() const { return transport_->clientVersion(); }
  const std::string& serverVersion() const { return transport_->serverVersion(); }
  // The server's host key.
  const PublicKey& hostKey() const { return transport_->hostKey(); }

  Mux& mux() { return *mux_; }
  Transport& transport() { return *transport_; }

 protected:
  Connection(std::shared_ptr<Transport> transport, MuxConfig config);

 private:
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Mux> mux_;
};

// "ssh: handshake failed: <cause>", with the cause in the chain.
base::Error handshakeFailed(const base::Error& cause);

}  // namespace ssh
