// A small WebSocket server on 127.0.0.1 (plain or TLS) for tests of WebSocket clients: it can
// select a subprotocol or not, and each accepted connection runs a test-given script that reads
// messages, sends binary or text messages and closes with any status. One thread per
// connection, blocking Beast calls. Header-only; include it in one translation unit per test
// program, since the Beast headers are heavy.
#pragma once

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh/socket_stream.h"

namespace testsupport {

// One accepted WebSocket, as the server sees it.
class WsPeer {
 public:
  struct Message {
    bool binary = false;
    std::string data;
    // Set when the client closed (with its status and reason) or the connection broke
    // (status 0).
    bool closed = false;
    uint16_t closeCode = 0;
    std::string closeReason;
  };

  virtual ~WsPeer() = default;
  // The next whole message.
  virtual Message read() = 0;
  virtual bool sendBinary(const std::string& data) = 0;
  virtual bool sendText(const std::string& data) = 0;
  // The closing handshake with this status and reason.
  virtual void close(uint16_t code, const std::string& reason) = 0;
  // A close frame with this status and reason, written as raw bytes: no closing handshake
  // follows and the TCP connection stays open, as with a relay that never hangs up.
  virtual bool sendCloseFrame(uint16_t code, const std::string& reason) = 0;
  // The status of the close frame the client answers with, read as raw bytes (0: none came).
  virtual uint16_t readCloseAnswer() = 0;
  // Ends the TCP connection at once.
  virtual void hangUp() = 0;

  // The client's Sec-WebSocket-Protocol request header.
  std::string offeredProtocols;
};

struct WsServerOptions {
  // The subprotocol the server selects in its answer; std::nullopt: none.
  std::optional<std::string> subprotocol = std::string("corvane.v1");
  // TLS with this certificate chain and key when set.
  std::string certFile;
  std::string keyFile;
  std::function<void(WsPeer&)> handler;
};

namespace detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class Next>
class WsPeerImpl final : public WsPeer {
 public:
  template <class... Args>
  explicit WsPeerImpl(Args&&... args) : ws(std::forward<Args>(args)...) {}

  Message read() override {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    Message m;
    if (ec == websocket::error::closed) {
      m.closed = true;
      m.closeCode = ws.reason().code;
      m.closeReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    } else if (ec) {
      m.closed = true;
    } else {
      m.binary = ws.got_binary();
      m.data = beast::buffers_to_string(buf.data());
    }
    return m;
  }
  bool sendBinary(const std::string& data) override { return send(true, data); }
  bool sendText(const std::string& data) override { return send(false, data); }
  void close(uint16_t code, const std::string& reason) override {
    boost::system::error_code ec;
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  }

  bool sendCloseFrame(uint16_t code, const std::string& reason) override {
    std::string frame = {'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                         static_cast<char>(code & 0xff)};
    frame += reason;  // short reasons only: the length must fit in seven bits
    boost::system::error_code ec;
    asio::write(ws.next_layer(), asio::buffer(frame), ec);
    return !ec;
  }
  uint16_t readCloseAnswer() override {
    // Client frames are masked: two header bytes, the four-byte mask, then the payload.
    uint8_t head[6];
    boost::system::error_code ec;
    asio::read(ws.next_layer(), asio::buffer(head), ec);
    if (ec || (head[0] & 0x0f) != 0x8 || (head[1] & 0x7f) < 2) return 0;
    std::string payload(head[1] & 0x7f, '\0');
    asio::read(ws.next_layer(), asio::buffer(payload), ec);
    if (ec) return 0;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(head[2 + i % 4]);
    return static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                                 static_cast<uint8_t>(payload[1]));
  }
  void hangUp() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
  }

  websocket::stream<Next> ws;

 private:
  bool send(bool binary, const std::string& data) {
    boost::system::error_code ec;
    ws.binary(binary);
    ws.write(asio::buffer(data), ec);
    return !ec;
  }
};

}  // namespace detail

class WsTestServer {
 public:
  explicit WsTestServer(WsServerOptions opts) : opts_(std::move(opts)) {
    if (!opts_.certFile.empty()) {
      tls_ = std::make_unique<detail::asio::ssl::context>(detail::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(opts_.certFile);
      tls_->use_private_key_file(opts_.keyFile, detail::asio::ssl::context::pem);
    }
    auto l = ssh::LoopbackListener::listen(0);
    if (!l) throw std::runtime_error("listen: " + l.error().message());
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~WsTestServer() {
    listener_->close();
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) s->close();  // wakes scripts still reading
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  uint16_t port() const { return listener_->port(); }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = listener_->accept();
      if (!s) return;
      std::lock_guard lock(mu_);
      int fd = dup((*s)->fd());  // for the Beast socket, which closes it
      sockets_.push_back(std::move(*s));
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    namespace d = detail;
    d::asio::io_context ioc;
    d::tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.assign(d::tcp::v4(), fd, ec);
    if (ec) return;
    if (tls_) {
      d::WsPeerImpl<d::asio::ssl::stream<d::tcp::socket>> peer(std::move(sock), *tls_);
      peer.ws.next_layer().handshake(d::asio::ssl::stream_base::server, ec);
      if (!ec) run(peer);
    } else {
      d::WsPeerImpl<d::tcp::socket> peer(std::move(sock));
      run(peer);
    }
  }

  template <class Peer>
  void run(Peer& peer) {
    namespace d = detail;
    d::beast::flat_buffer buf;
    d::http::request<d::http::string_body> req;
    boost::system::error_code ec;
    d::http::read(peer.ws.next_layer(), buf, req, ec);
    if (ec) return;
    peer.offeredProtocols = std::string(req[d::http::field::sec_websocket_protocol]);
    auto selected = opts_.subprotocol;
    peer.ws.set_option(
        d::websocket::stream_base::decorator([selected](d::websocket::response_type& res) {
          if (selected) res.set(d::http::field::sec_websocket_protocol, *selected);
        }));
    peer.ws.read_message_max(0);
    peer.ws.accept(req, ec);
    if (ec) return;
    if (opts_.handler) opts_.handler(peer);
  }

  WsServerOptions opts_;
  std::unique_ptr<detail::asio::ssl::context> tls_;
  std::unique_ptr<ssh::LoopbackListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<ssh::SocketStream>> sockets_;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport
