/*
 * Ties one transport to one Mux and forwards the connection's operations to that Mux. Requests,
 * channels, sessions, waiting and closing all go through it, so this layer adds no locking or
 * state of its own.
 */
#include "ssh/connection.h"

namespace ssh {

// The Mux is built from the member because the parameter has already been moved from. This relies
// on transport_ being declared before mux_.
Connection::Connection(std::shared_ptr<Transport> transport, MuxConfig config)
    : transport_(std::move(transport)),
      mux_(std::make_unique<Mux>(transport_, std::move(config))) {}

// Tears the Mux down while transport_ is still held.
Connection::~Connection() { mux_.reset(); }

base::Result<GlobalReply> Connection::sendRequest(std::string_view name, bool wantReply,
                                                  std::span<const uint8_t> payload) {
  return mux_->sendRequest(name, wantReply, payload);
}

base::Result<IncomingGlobalRequest> Connection::acceptGlobalRequest() {
  return mux_->acceptGlobalRequest();
}

base::Result<Channel> Connection::openChannel(std::string_view type,
                                              std::span<const uint8_t> extra) {
  return mux_->openChannel(type, extra);
}

void Connection::registerChannelType(std::string type) {
  mux_->registerChannelType(std::move(type));
}

base::Result<IncomingChannel> Connection::acceptChannel(std::string_view type) {
  return mux_->acceptChannel(type);
}

base::Result<Session> Connection::newSession() { return Session::open(*mux_); }

base::Result<Channel> Connection::dialDirectTcpip(std::string_view host, uint32_t port,
                                                  std::string_view originHost,
                                                  uint32_t originPort) {
  DirectTcpip d;
  d.host = std::string(host);
  d.port = port;
  d.originHost = std::string(originHost);
  d.originPort = originPort;
  return openDirectTcpip(*mux_, d);
}

base::Error Connection::wait() { return mux_->wait(); }

base::Event Connection::done() const { return mux_->done(); }

void Connection::close() { mux_->close(); }

// The cause is used twice: its text goes into the message for readers, and the error itself stays
// wrapped so callers can still identify it.
base::Error handshakeFailed(const base::Error& cause) {
  return base::Error::Wrap("ssh: handshake failed: " + cause.message(), cause);
}

}  // namespace ssh
