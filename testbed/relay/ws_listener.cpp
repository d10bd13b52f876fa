/*
 * Accepts loopback TCP connections on one detached thread and gives each its own io_context and
 * detached serving thread. That thread does the optional TLS handshake and the HTTP upgrade with
 * blocking calls, then wraps the socket in a WsStream and hands it to serveMaster. From then on
 * the io_context runs on a further thread owned by the WsStream, and the blocking stream calls
 * post work to it. The handshakes must therefore finish before the WsStream is built.
 */
#include "ws_listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "../common/util.h"
#include "master_session.h"

namespace relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr std::string_view kSubprotocol = "corvane.v1";

void log(const std::string& text) { testbed::logLine("relay", text); }

// An ssh::Stream over a server-side WebSocket. Beast allows one read, one write and one close
// at a time, all on one thread: this object's io_context runs on its own thread and the
// Stream calls hand their operations to it and wait for the results.
template <class Next>
class WsStream final : public ssh::Stream {
 public:
  WsStream(std::shared_ptr<net::io_context> ioc, std::unique_ptr<websocket::stream<Next>> ws)
      : ioc_(std::move(ioc)),
        ws_(std::move(ws)),
        timer_(*ioc_),
        work_(net::make_work_guard(*ioc_)) {
    // Outgoing messages are marked binary because SSH bytes need not be valid UTF-8, which text
    // messages require.
    ws_->binary(true);
    // Started in the body, not the initialiser list, because runner_ is declared before the
    // mutexes, buffers and flags that the stream calls use. The work guard keeps run() from
    // returning while no operation is pending.
    runner_ = std::thread([this] { ioc_->run(); });
  }

  ~WsStream() override {
    close();
    // Closing the socket aborts what is still outstanding, so the join below need not wait for
    // close()'s two-second timer. This must be posted before the work guard is released, or run()
    // could return without executing it.
    net::post(*ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).close(ec);
      timer_.cancel();
    });
    work_.reset();
    runner_.join();
  }

  base::Result<size_t> read(std::span<uint8_t> buf) override {
    std::lock_guard lock(readMu_);
    // A loop rather than a single read: an empty message leaves nothing pending, and returning 0
    // for it would look like end of stream.
    while (off_ >= pending_.size()) {
      if (eof_ || buf.empty()) return size_t(0);
      std::promise<beast::error_code> done;
      net::post(*ioc_, [this, &done] {
        rbuf_.clear();
        ws_->async_read(rbuf_, [&done](beast::error_code ec, size_t) { done.set_value(ec); });
      });
      beast::error_code ec = done.get_future().get();
      // Only a WebSocket close counts as end of stream, and eof_ makes later reads return 0 as
      // well. A connection that merely breaks off is reported as an error.
      if (ec == websocket::error::closed) {
        eof_ = true;
        return size_t(0);
      }
      if (ec) return base::Error::New(fmt::format("websocket: {}", ec.message()));
      auto data = rbuf_.cdata();
      pending_.assign(static_cast<const uint8_t*>(data.data()),
                      static_cast<const uint8_t*>(data.data()) + data.size());
      off_ = 0;
    }
    // Message boundaries are hidden from the caller: a 10-byte message read with a 4-byte buffer
    // comes back as 4, 4 and 2 bytes, without touching the socket after the first call.
    size_t n = std::min(buf.size(), pending_.size() - off_);
    std::copy_n(pending_.begin() + static_cast<ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    return n;
  }

  base::Error write(std::span<const uint8_t> data) override {
    std::lock_guard lock(writeMu_);
    if (closed_) return base::Error::New("websocket: closed");
    std::promise<beast::error_code> done;
    // The lambda copies only the span, not the bytes. The caller's buffer stays valid because this
    // call waits for the result; each call sends one message.
    net::post(*ioc_, [this, data, &done] {
      ws_->async_write(net::buffer(data.data(), data.size()),
                       [&done](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    beast::error_code ec = done.get_future().get();
    if (ec) return base::Error::New(fmt::format("websocket: {}", ec.message()));
    return {};
  }

  // A WebSocket has no half-close; the SSH layer ends with close().
  base::Error closeWrite() override { return {}; }

  // Sends a normal close (1000) and drops the connection when the peer does not answer soon.
  void close() override {
    // Only the first caller starts the close, since a second async_close may not overlap it.
    // Setting the flag here also turns away later writes.
    if (closed_.exchange(true)) return;
    net::post(*ioc_, [this] {
      ws_->async_close(websocket::close_code::normal, [this](beast::error_code) {
        beast::error_code ec;
        beast::get_lowest_layer(*ws_).close(ec);
        timer_.cancel();
      });
      // The close handler cannot run before this is armed, because both run on the same io thread.
      // Whichever finishes first closes the TCP socket, which also ends a read still waiting.
      timer_.expires_after(std::chrono::seconds(2));
      timer_.async_wait([this](beast::error_code ec) {
        // Cancelled: the close completed first and has already shut the socket.
        if (ec) return;
        beast::get_lowest_layer(*ws_).close(ec);
      });
    });
  }

 private:
  // Declared first so that it is destroyed last: ws_, timer_ and work_ all refer to it.
  std::shared_ptr<net::io_context> ioc_;
  std::unique_ptr<websocket::stream<Next>> ws_;
  net::steady_timer timer_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread runner_;
  // Separate locks, so a read blocked on a quiet peer does not hold up writes.
  std::mutex readMu_, writeMu_;
  beast::flat_buffer rbuf_;
  // The last message received; bytes from off_ onward are still unread. Guarded by readMu_, like
  // eof_.
  std::vector<uint8_t> pending_;
  size_t off_ = 0;
  bool eof_ = false;
  std::atomic<bool> closed_ = false;
};

// Looks for an exact, case-sensitive entry in the comma-separated header. For "chat, corvane.v1"
// the first pass cuts at index 4 and rejects "chat"; the second trims the leading blank and
// matches. An absent header is empty and gives false.
bool offersSubprotocol(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// The upgrade on an established (TLS) connection; false when it failed.
template <class Next>
bool upgrade(websocket::stream<Next>& ws, const WsOptions& opts, const std::string& peer) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The request is read here rather than by accept(), so that the offered subprotocols can be
  // checked and a plain 400 sent before any WebSocket handshake.
  http::read(ws.next_layer(), buf, req, ec);
  if (ec) {
    log(fmt::format("websocket from {}: {}", peer, ec.message()));
    return false;
  }
  if (!websocket::is_upgrade(req) || !offersSubprotocol(req[http::field::sec_websocket_protocol])) {
    http::response<http::string_body> res{http::status::bad_request, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "WebSocket upgrade with subprotocol corvane.v1 required\n";
    res.prepare_payload();
    http::write(ws.next_layer(), res, ec);
    log(fmt::format("websocket from {} refused: no corvane.v1 upgrade", peer));
    return false;
  }
  std::string answer = opts.answerProtocol;
  // Beast does not choose a subprotocol itself, so the header is added to its response here. An
  // empty answer leaves it out.
  ws.set_option(websocket::stream_base::decorator([answer](websocket::response_type& res) {
    if (!answer.empty()) res.set(http::field::sec_websocket_protocol, answer);
  }));
  ws.accept(req, ec);
  if (ec) {
    log(fmt::format("websocket from {}: {}", peer, ec.message()));
    return false;
  }
  return true;
}

void serveConnection(Relay& relay, std::shared_ptr<ssh::Signer> hostKey, WsOptions opts,
                     std::shared_ptr<ssl::context> tls, std::shared_ptr<net::io_context> ioc,
                     tcp::socket sock) {
  beast::error_code ec;
  // Fails if the peer has already gone; the address is only used for logging, so "?" will do.
  auto remote = sock.remote_endpoint(ec);
  std::string peer = ec ? "?" : fmt::format("{}:{}", remote.address().to_string(), remote.port());
  if (tls) {
    using Next = ssl::stream<tcp::socket>;
    auto ws = std::make_unique<websocket::stream<Next>>(std::move(sock), *tls);
    ws->next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) {
      log(fmt::format("tls from {}: {}", peer, ec.message()));
      return;
    }
    // On failure ws goes out of scope here, which closes the socket.
    if (!upgrade(*ws, opts, peer)) return;
    auto stream = std::make_shared<WsStream<Next>>(ioc, std::move(ws));
    serveMaster(relay, hostKey, stream, "wss from " + peer);
  } else {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
    if (!upgrade(*ws, opts, peer)) return;
    auto stream = std::make_shared<WsStream<tcp::socket>>(ioc, std::move(ws));
    serveMaster(relay, hostKey, stream, "ws from " + peer);
  }
}

}  // namespace

base::Result<uint16_t> startWsListener(Relay& relay, std::shared_ptr<ssh::Signer> hostKey,
                                       const WsOptions& options) {
  std::shared_ptr<ssl::context> tls;
  beast::error_code ec;
  // Either file name switches TLS on; if the other is missing, loading it fails and no listener
  // starts.
  if (!options.certFile.empty() || !options.keyFile.empty()) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(options.certFile, ec);
    if (ec)
      return base::Error::New(fmt::format("certificate {}: {}", options.certFile, ec.message()));
    tls->use_private_key_file(options.keyFile, ssl::context::pem, ec);
    if (ec) return base::Error::New(fmt::format("key {}: {}", options.keyFile, ec.message()));
  }
  auto acceptIoc = std::make_shared<net::io_context>();
  auto acceptor = std::make_shared<tcp::acceptor>(*acceptIoc);
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Error::New(fmt::format("listen 127.0.0.1:{}: {}", options.port, ec.message()));
  // Asks the socket, because with options.port 0 the system picks the port.
  uint16_t port = acceptor->local_endpoint(ec).port();
  // The thread is never joined and holds relay by reference, as do the connection threads, so
  // relay must outlive them all. acceptIoc is captured only because the acceptor needs it;
  // blocking accepts do not require it to run.
  std::thread([&relay, hostKey, options, tls, acceptIoc, acceptor] {
    for (;;) {
      // A fresh context per connection, since a WsStream runs it on its own single thread; the
      // hint of 1 matches that.
      auto ioc = std::make_shared<net::io_context>(1);
      tcp::socket sock(*ioc);
      beast::error_code aec;
      acceptor->accept(sock, aec);
      if (aec) {
        log(fmt::format("websocket accept failed: {}", aec.message()));
        return;
      }
      sock.set_option(tcp::no_delay(true), aec);
      std::thread(serveConnection, std::ref(relay), hostKey, options, tls, ioc, std::move(sock))
          .detach();
    }
  }).detach();
  return port;
}

}  // namespace relay
