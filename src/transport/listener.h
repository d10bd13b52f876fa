// A TCP listener on a local address, for the servers the console runs on loopback (the tool
// share, the remote-desktop tunnel). Accepted connections come as SSH library streams, so a
// local SSH server or a channel pump can take them directly.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"
#include "ssh/socket_stream.h"

namespace transport {

// accept() after close().
extern const base::Error ErrListenerClosed;  // "accept: listener closed"

class TcpListener {
 public:
  // Binds host:port ("127.0.0.1:2200", "[::1]:0", "localhost:2200"; port 0 takes a free one).
  // Errors read like "listen tcp 127.0.0.1:2200: bind: address already in use".
  static base::Result<std::unique_ptr<TcpListener>> listen(std::string_view hostport);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The address actually bound, as host:port with an IPv6 host in brackets.
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }

  // The next connection (TCP_NODELAY set). Running out of descriptors is not reported, so a
  // burst of connections cannot end the server: the connections that cannot be taken are
  // closed at once with a descriptor held in reserve (waited out where there is none, and
  // when memory runs short). Fails with ErrListenerClosed once close() was called.
  base::Result<std::unique_ptr<ssh::SocketStream>> accept();
  // Wakes a blocked accept; later accepts fail. Connections already accepted stay open.
  void close();

 private:
  TcpListener(base::net::Socket fd, std::string addr, uint16_t port)
      : fd_(fd), addr_(std::move(addr)), port_(port) {}
  base::net::Socket fd_;
  base::net::Waker closing_;  // wakes a waiting accept
  base::net::SpareDescriptor spare_;
  std::string addr_;
  uint16_t port_;
  std::atomic<bool> closed_ = false;
};

// Closes a shared listener when the scope ends, however it ends; an accept loop on another
// thread that holds the listener too then stops.
struct CloseListenerAtExit {
  std::shared_ptr<TcpListener> listener;
  ~CloseListenerAtExit() { listener->close(); }
};

// host:port text, with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace transport
