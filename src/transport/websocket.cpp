// The WebSocket client over Boost.Beast. A dial runs its asynchronous steps on the calling
// thread; the finished stream gets one I/O thread of its own, on which every Beast call runs
// (Beast streams are not thread-safe), while read and write block their callers until their
// operation completes. Beast allows one read, one write and one close in flight at once, which
// is exactly the one reader and one writer the stream promises.
#include "transport/websocket.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/hostport.h"
#include "base/text.h"
#include "transport/addrconn.h"

namespace transport {

const base::Error ErrNoSubprotocol =
    base::Error::New("relay did not negotiate the corvane.v1 subprotocol");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

constexpr int kMaxRedirects = 10;
// How long our closing handshake may wait for the peer before the socket is simply closed.
constexpr auto kCloseLimit = std::chrono::seconds(3);

const base::Error ErrClosed = base::Error::New("websocket: use of closed connection");

// Everything one WebSocket runs on. Members are destroyed in reverse order: the stream before
// the TLS settings and the I/O context it uses.
template <class Next>
struct WsIo {
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  std::optional<websocket::stream<Next>> ws;
};

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Runs the asynchronous steps of a dial on the calling thread. When the context ends, or a
// step's own time limit passes, `abort` (which closes the socket in use) stops the step in
// progress, and `failure` tells why it failed.
class Driver {
 public:
  Driver(asio::io_context& ioc, const base::Context& ctx) : ioc_(ioc), ctx_(ctx) {
    watcher_ = std::thread([this] {
      if (base::Event::waitAny({finished_, ctx_.done()}) != 1u) return;
      asio::post(ioc_, [this] {
        if (over_) return;
        ctxEnded_ = true;
        if (abort) abort();
      });
    });
  }
  ~Driver() {
    over_ = true;
    finished_.signal();
    watcher_.join();
    // A stop posted at the last moment runs now (and does nothing), while this object exists.
    ioc_.restart();
    ioc_.poll();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  std::function<void()> abort;

  // Starts one operation through `start(handler)` and runs the I/O context until it completes.
  template <class Start>
  error_code run(Start&& start, std::optional<std::chrono::nanoseconds> limit = {}) {
    if (ctxEnded_ || ctx_.err()) {
      ctxEnded_ = true;
      return asio::error::operation_aborted;
    }
    std::optional<error_code> result;
    bool timerDone = !limit;
    asio::steady_timer timer(ioc_);
    if (limit) {
      timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(*limit));
      timer.async_wait([&](error_code ec) {
        timerDone = true;
        if (!ec && !result) {
          timedOut_ = true;
          if (abort) abort();
        }
      });
    }
    start([&result](error_code ec, auto&&...) { result = ec; });
    while (!result || !timerDone) {
      if (result) timer.cancel();
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one();
    }
    return *result;
  }

  // Why the last step failed with `ec`.
  base::Error failure(error_code ec, std::string_view what) const {
    if (ctxEnded_) {
      base::Error err = ctx_.err();
      return err ? err : base::ErrCanceled;
    }
    if (timedOut_) return base::Error::New("TLS handshake timeout");
    return base::Error::New(fmt::format("{}: {}", what, ec.message()));
  }

 private:
  asio::io_context& ioc_;
  base::Context ctx_;
  base::Event finished_;
  std::thread watcher_;
  // Touched only on the dialling thread (handlers run there).
  bool over_ = false;
  bool ctxEnded_ = false;
  bool timedOut_ = false;
};

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Asks an HTTP proxy for a tunnel to `target` (host:port) over `sock`.
base::Error proxyConnect(Driver& drv, tcp::socket& sock, const URL& proxy,
                         const std::string& target) {
  if (proxy.scheme != "http") {
    return base::Error::New(
        fmt::format("proxy: unsupported proxy scheme {}", base::quote(proxy.scheme)));
  }
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.userinfo.empty()) {
    std::string cred = percentDecode(proxy.userinfo);
    std::string b64(4 * ((cred.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(cred.data()),
                            static_cast<int>(cred.size()));
    req.append("Proxy-Authorization: Basic ").append(b64.data(), static_cast<size_t>(n));
    req.append("\r\n");
    OPENSSL_cleanse(cred.data(), cred.size());
    OPENSSL_cleanse(b64.data(), b64.size());
  }
  req += "\r\n";
  error_code ec =
      drv.run([&](auto h) { asio::async_write(sock, asio::buffer(req), std::move(h)); });
  OPENSSL_cleanse(req.data(), req.size());
  if (ec) return drv.failure(ec, "proxy");
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT response has no body
  ec = drv.run([&](auto h) { http::async_read_header(sock, buf, parser, std::move(h)); });
  if (ec) return drv.failure(ec, "proxy");
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    return base::Error::New(fmt::format("proxy refused the tunnel to {} with status {} {}", target,
                                        status, base::quote(std::string(parser.get().reason()))));
  }
  // Neither relay nor TLS speak first, so anything already here is not theirs.
  if (buf.size() != 0) return base::Error::New("proxy sent data after its CONNECT response");
  return base::Error();
}

std::unique_ptr<ssl::context> makeTlsContext(base::Error& err) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // The system's roots, or those named by SSL_CERT_FILE and SSL_CERT_DIR.
  tls->set_default_verify_paths(ec);
  if (ec) {
    err = base::Error::New(fmt::format("tls: loading trusted roots: {}", ec.message()));
    return nullptr;
  }
  tls->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  return tls;
}

// Certificate checks for `host`: its name (with SNI) or its IP address.
base::Error prepareTls(TlsStream& s, const std::string& host) {
  SSL* ssl = s.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok;
  if (base::isIPAddress(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) &&
         SSL_set_tlsext_host_name(ssl, const_cast<char*>(host.c_str()));
  }
  if (ok != 1)
    return base::Error::New(fmt::format("tls: cannot check the name {}", base::quote(host)));
  return base::Error();
}

base::Error tlsFailure(Driver& drv, TlsStream& s, error_code ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    long v = SSL_get_verify_result(s.native_handle());
    if (v != X509_V_OK) {
      return base::Error::New(
          fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v)));
    }
  }
  return drv.failure(ec, "tls handshake");
}

// The stream over an open WebSocket.
template <class Next>
class WsConn final : public Conn {
 public:
  explicit WsConn(std::unique_ptr<WsIo<Next>> io)
      : io_(std::move(io)), work_(asio::make_work_guard(io_->ioc)) {
    error_code ec;
    auto& sock = beast::get_lowest_layer(*io_->ws);
    if (auto ep = sock.local_endpoint(ec); !ec) local_ = {"tcp", endpointText(ep)};
    if (auto ep = sock.remote_endpoint(ec); !ec) remote_ = {"tcp", endpointText(ep)};
    io_->ioc.restart();
    thread_ = std::thread([this] { io_->ioc.run(); });
  }

  ~WsConn() override {
    close();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closeDone_; });
    }
    work_.reset();
    thread_.join();
  }

  base::Result<size_t> read(std::span<uint8_t> buf) override {
    std::lock_guard serial(readMu_);
    if (buf.empty()) return size_t(0);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (readErr_) return readErr_;
        if (readEnd_ || closed_) return size_t(0);
      }
      Op op;
      // Beast copies the payload straight from its frame buffer into `buf`.
      asio::post(io_->ioc, [this, &op, buf] {
        io_->ws->async_read_some(asio::buffer(buf.data(), buf.size()),
                                 [this, &op](error_code ec, size_t n) {
                                   std::lock_guard lock(mu_);
                                   op.ec = ec;
                                   op.n = n;
                                   op.text = io_->ws->got_text();
                                   if (ec == websocket::error::closed)
                                     op.reason = io_->ws->reason();
                                   op.done = true;
                                   cv_.notify_all();
                                 });
      });
      bool timedOut = await(op, &WsConn::readDeadline_);
      std::lock_guard lock(mu_);
      if (timedOut) return readErr_ = ErrTimeout;
      if (op.ec == websocket::error::closed) {
        uint16_t code = op.reason.code;
        if (closed_ || code == websocket::close_code::normal ||
            code == websocket::close_code::going_away) {
          readEnd_ = true;
          return size_t(0);
        }
        return readErr_ = base::Error::New(fmt::format(
                   "websocket: closed by the peer with status {} and reason {}", code,
                   base::quote(std::string(op.reason.reason.data(), op.reason.reason.size()))));
      }
      if (op.ec) {
        if (closed_) {
          readEnd_ = true;
          return size_t(0);
        }
        return readErr_ = base::Error::New(fmt::format("websocket: read: {}", op.ec.message()));
      }
      if (op.text) {
        readErr_ =
            base::Error::New("unexpected frame type read (expected MessageBinary): MessageText");
        std::string reason = readErr_.message();
        asio::post(io_->ioc, [this, reason] {
          startClose(websocket::close_reason(websocket::close_code::unknown_data, reason));
        });
        return readErr_;
      }
      if (op.n > 0) return op.n;
      // An empty message or frame: wait for payload.
    }
  }

  base::Error write(std::span<const uint8_t> data) override {
    std::lock_guard serial(writeMu_);
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed;
      if (writeErr_) return writeErr_;
    }
    Op op;
    asio::post(io_->ioc, [this, &op, data] {
      io_->ws->async_write(asio::buffer(data.data(), data.size()),
                           [this, &op](error_code ec, size_t) {
                             std::lock_guard lock(mu_);
                             op.ec = ec;
                             op.done = true;
                             cv_.notify_all();
                           });
    });
    bool timedOut = await(op, &WsConn::writeDeadline_);
    std::lock_guard lock(mu_);
    if (timedOut) return writeErr_ = ErrTimeout;
    if (op.ec) {
      if (closed_) return ErrClosed;
      return writeErr_ = base::Error::New(fmt::format("websocket: write: {}", op.ec.message()));
    }
    return base::Error();
  }

  base::Error closeWrite() override {
    return base::Error::New("websocket: half-close is not supported");
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    asio::post(io_->ioc,
               [this] { startClose(websocket::close_reason(websocket::close_code::normal, "")); });
  }

  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }

  base::Error setReadDeadline(Deadline d) override {
    std::lock_guard lock(mu_);
    readDeadline_ = d;
    cv_.notify_all();
    return base::Error();
  }
  base::Error setWriteDeadline(Deadline d) override {
    std::lock_guard lock(mu_);
    writeDeadline_ = d;
    cv_.notify_all();
    return base::Error();
  }

 private:
  struct Op {
    bool done = false;
    error_code ec;
    size_t n = 0;
    bool text = false;
    websocket::close_reason reason;
  };

  // Waits for `op`. When the deadline passes first, the socket is closed so that the operation
  // ends; returns whether that happened (and the operation did not succeed anyway).
  bool await(Op& op, Deadline WsConn::*deadline) {
    std::unique_lock lock(mu_);
    bool timedOut = false;
    while (!op.done) {
      Deadline d = this->*deadline;
      if (timedOut || !d) {
        cv_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= *d) {
        timedOut = true;
        asio::post(io_->ioc, [this] {
          error_code ignored;
          beast::get_lowest_layer(*io_->ws).close(ignored);
        });
      } else {
        cv_.wait_until(lock, *d);
      }
    }
    return timedOut && op.ec;
  }

  // On the I/O thread: the closing handshake (once; Beast bounds it by kCloseLimit), then the
  // socket is closed, which ends every operation still in flight.
  void startClose(websocket::close_reason why) {
    if (closeStarted_) return;
    closeStarted_ = true;
    io_->ws->async_close(why, [this](error_code) {
      error_code ignored;
      beast::get_lowest_layer(*io_->ws).close(ignored);
      std::lock_guard lock(mu_);
      closeDone_ = true;
      cv_.notify_all();
    });
  }

  std::unique_ptr<WsIo<Next>> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex readMu_;   // one read at a time
  std::mutex writeMu_;  // one write (one message) at a time
  std::mutex mu_;       // guards what follows
  std::condition_variable cv_;
  bool closed_ = false;
  bool closeDone_ = false;
  bool readEnd_ = false;
  base::Error readErr_;
  base::Error writeErr_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  bool closeStarted_ = false;  // I/O thread only
  NetAddr local_;
  NetAddr remote_;
};

// What one connection attempt gives: an open WebSocket, or where the relay redirects to.
template <class Next>
struct Opened {
  std::unique_ptr<WsIo<Next>> io;
  std::optional<std::string> location;
};

template <class Next>
base::Result<Opened<Next>> open(const base::Context& ctx, const URL& url,
                                const std::optional<URL>& proxy, const WebSocketOptions& opts,
                                const std::string& shownHost) {
  constexpr bool kTls = std::is_same_v<Next, TlsStream>;
  auto io = std::make_unique<WsIo<Next>>();
  Driver drv(io->ioc, ctx);

  auto conn =
      dialPreferIPv4(ctx, "tcp", proxy ? proxy->dialAddress() : url.dialAddress(), opts.dialer);
  if (!conn) return conn.error();
  tcp::socket sock(io->ioc);
  bool v6 = (*conn)->remoteAddr().text.starts_with("[");
  error_code ec;
  sock.assign(v6 ? tcp::v6() : tcp::v4(), (*conn)->release(), ec);
  if (ec) return base::Error::New(fmt::format("socket: {}", ec.message()));
  drv.abort = [&] {
    error_code ignored;
    sock.close(ignored);
  };
  if (proxy) {
    if (base::Error err = proxyConnect(drv, sock, *proxy, url.dialAddress())) return err;
  }

  if constexpr (kTls) {
    base::Error err;
    io->tls = makeTlsContext(err);
    if (!io->tls) return err;
    io->ws.emplace(std::move(sock), *io->tls);
    if (base::Error e = prepareTls(io->ws->next_layer(), url.host)) return e;
  } else {
    io->ws.emplace(std::move(sock));
  }
  websocket::stream<Next>& ws = *io->ws;
  drv.abort = [&] {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  };
  if constexpr (kTls) {
    ec = drv.run(
        [&](auto h) { ws.next_layer().async_handshake(ssl::stream_base::client, std::move(h)); },
        opts.tlsHandshakeLimit);
    if (ec) return tlsFailure(drv, ws.next_layer(), ec);
  }

  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, std::string(kSubprotocol));
  }));
  ws.read_message_max(0);  // no limit: the SSH layer bounds its packets itself
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  ws.binary(true);
  websocket::response_type res;
  ec = drv.run([&](auto h) { ws.async_handshake(res, url.hostPart, url.target, std::move(h)); });
  if (ec == websocket::error::upgrade_declined) {
    unsigned status = res.result_int();
    auto location = res[http::field::location];
    if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !location.empty()) {
      return Opened<Next>{nullptr, std::string(location)};
    }
    return base::Error::New(fmt::format("handshake: unexpected HTTP status {} {}", status,
                                        base::quote(std::string(res.reason()))));
  }
  if (ec) return drv.failure(ec, "handshake");

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseLimit;  // bounds closing handshakes from now on
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);

  auto selected = res[http::field::sec_websocket_protocol];
  if (std::string_view(selected.data(), selected.size()) != kSubprotocol) {
    drv.run([&](auto h) {
      ws.async_close(websocket::close_reason(websocket::close_code::protocol_error,
                                             "subprotocol not negotiated"),
                     std::move(h));
    });
    return base::Error::Wrap(
        fmt::format("dial websocket {}: {}", shownHost, ErrNoSubprotocol.message()),
        ErrNoSubprotocol);
  }
  return Opened<Next>{std::move(io), std::nullopt};
}

// The next URL after a redirect to `location`.
base::Result<URL> redirectTarget(const URL& from, std::string_view location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    URL u = from;
    u.target = std::string(location);
    return u;
  }
  std::string abs(location);
  if (location.starts_with("//")) abs = from.scheme + ":" + abs;
  auto u = parseURL(abs);
  if (!u) return u.error();
  if (u->scheme == "http") u->scheme = "ws";
  if (u->scheme == "https") u->scheme = "wss";
  if (u->scheme != "ws" && u->scheme != "wss") {
    return base::Error::New(
        fmt::format("redirect to unsupported scheme {}", base::quote(u->scheme)));
  }
  return u;
}

using ProxyChoice = std::function<base::Result<std::optional<URL>>(const URL&)>;

base::Result<std::unique_ptr<Conn>> dialFollowing(const base::Context& ctx, const URL& first,
                                                  const ProxyChoice& chooseProxy,
                                                  const WebSocketOptions& opts) {
  const std::string shownHost = first.hostPart;
  URL url = first;
  for (int hop = 0;; hop++) {
    auto fail = [&](const base::Error& cause) {
      // The subprotocol error has its own fixed form.
      if (base::is(cause, ErrNoSubprotocol)) return cause;
      return base::Error::Wrap(fmt::format("websocket dial {}://{}{}: {}", url.scheme, url.hostPart,
                                           url.target, cause.message()),
                               cause);
    };
    if (url.scheme != "ws" && url.scheme != "wss") {
      return fail(base::Error::New(fmt::format("unsupported scheme {}", base::quote(url.scheme))));
    }
    auto proxy = chooseProxy(url);
    if (!proxy) return fail(proxy.error());
    std::optional<std::string> location;
    if (url.scheme == "wss") {
      auto o = open<TlsStream>(ctx, url, *proxy, opts, shownHost);
      if (!o) return fail(o.error());
      if (o->io) {
        return std::unique_ptr<Conn>(std::make_unique<addrConn>(
            std::make_unique<WsConn<TlsStream>>(std::move(o->io)), Addr("local"), Addr(shownHost)));
      }
      location = o->location;
    } else {
      auto o = open<PlainStream>(ctx, url, *proxy, opts, shownHost);
      if (!o) return fail(o.error());
      if (o->io) {
        return std::unique_ptr<Conn>(
            std::make_unique<addrConn>(std::make_unique<WsConn<PlainStream>>(std::move(o->io)),
                                       Addr("local"), Addr(shownHost)));
      }
      location = o->location;
    }
    if (hop + 1 >= kMaxRedirects) {
      return fail(base::Error::New(fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    auto next = redirectTarget(url, *location);
    if (!next) return fail(next.error());
    url = std::move(*next);
  }
}

base::Result<std::unique_ptr<Conn>> guarded(
    const std::function<base::Result<std::unique_ptr<Conn>>()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return base::Error::New(fmt::format("websocket dial: {}", e.what()));
  }
}

}  // namespace

base::Result<std::unique_ptr<Conn>> dialWebSocket(const base::Context& ctx, const URL& url,
                                                  const ProxyConfig& proxies,
                                                  const WebSocketOptions& opts) {
  return guarded([&] {
    return dialFollowing(
        ctx, url,
        [&](const URL& u) {
          return proxyFor(proxies, u.scheme == "wss", u.host, u.portOrDefault());
        },
        opts);
  });
}

base::Result<std::unique_ptr<Conn>> dialWebSocketVia(const base::Context& ctx, const URL& url,
                                                     const std::optional<URL>& proxy,
                                                     const WebSocketOptions& opts) {
  return guarded([&] {
    return dialFollowing(
        ctx, url, [&](const URL&) { return base::Result<std::optional<URL>>(proxy); }, opts);
  });
}

}  // namespace transport
