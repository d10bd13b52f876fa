// The stream over an open WebSocket. Every Beast call runs on the stream's own I/O thread
// (Beast streams are not thread-safe), while read and write block their callers until their
// operation completes. Beast allows one read, one write and one close in flight at once, which
// is exactly the one reader and one writer the stream promises.
#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "transport/ws_stream.h"

namespace transport::ws {

namespace {

const base::Error ErrClosed = base::Error::New("websocket: use of closed connection");
const base::Error ErrPeerClosed = base::Error::New("websocket: closed by the peer");

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// What reading after the peer's close gives: end of stream for a normal close or a peer going
// away (no error), the close error otherwise.
base::Error peerCloseError(const websocket::close_reason& why) {
  if (why.code == websocket::close_code::normal || why.code == websocket::close_code::going_away) {
    return base::Error();
  }
  return base::Error::New(
      fmt::format("websocket: closed by the peer with status {} and reason {}", why.code,
                  base::quote(std::string(why.reason.data(), why.reason.size()))));
}

template <class Next>
class WsConn final : public Conn {
 public:
  explicit WsConn(std::unique_ptr<WsIo<Next>> io)
      : io_(std::move(io)), work_(asio::make_work_guard(io_->ioc)) {
    error_code ec;
    auto& sock = beast::get_lowest_layer(*io_->ws);
    if (auto ep = sock.local_endpoint(ec); !ec) local_ = {"tcp", endpointText(ep)};
    if (auto ep = sock.remote_endpoint(ec); !ec) remote_ = {"tcp", endpointText(ep)};
    // Beast answers the peer's close itself and then waits for the peer to end the TCP
    // connection, which a relay need not do soon or ever; the close is final for us anyway.
    io_->ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) peerClosed();
    });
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
                                   op.done = true;
                                   cv_.notify_all();
                                 });
      });
      bool timedOut = await(op, &WsConn::readDeadline_);
      std::lock_guard lock(mu_);
      // The peer's close decided the outcome already (peerClosed).
      if (peerClose_ && !closed_) {
        if (readErr_) return readErr_;
        readEnd_ = true;
        return size_t(0);
      }
      if (timedOut) return readErr_ = ErrTimeout;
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
      if (writeErr_) return writeErr_;  // the peer's close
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
        asio::post(io_->ioc, [this] { closeSocket(); });
      } else {
        cv_.wait_until(lock, *d);
      }
    }
    return timedOut && op.ec;
  }

  // On the I/O thread, inside the read that met the peer's close frame: the outcome of reading
  // and writing is decided now. Beast sends its answer when this returns and then reads until
  // the peer ends TCP; shutting down our receiving side makes that read end at once, while the
  // answer still goes out (closing the socket could cut it off).
  void peerClosed() {
    {
      std::lock_guard lock(mu_);
      peerClose_ = true;
      if (!readErr_) readErr_ = peerCloseError(io_->ws->reason());
      if (!writeErr_) writeErr_ = readErr_ ? readErr_ : ErrPeerClosed;
      cv_.notify_all();
    }
    asio::post(io_->ioc, [this] {
      error_code ignored;
      beast::get_lowest_layer(*io_->ws).shutdown(tcp::socket::shutdown_receive, ignored);
    });
  }

  // On the I/O thread.
  void closeSocket() {
    error_code ignored;
    beast::get_lowest_layer(*io_->ws).close(ignored);
  }

  // On the I/O thread: the closing handshake (once; Beast bounds it by kCloseLimit), then the
  // socket is closed, which ends every operation still in flight.
  void startClose(websocket::close_reason why) {
    if (closeStarted_) return;
    closeStarted_ = true;
    io_->ws->async_close(why, [this](error_code) {
      closeSocket();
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
  bool peerClose_ = false;
  base::Error readErr_;
  base::Error writeErr_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  bool closeStarted_ = false;  // I/O thread only
  NetAddr local_;
  NetAddr remote_;
};

}  // namespace

std::unique_ptr<Conn> newStream(std::unique_ptr<WsIo<PlainStream>> io) {
  return std::make_unique<WsConn<PlainStream>>(std::move(io));
}

std::unique_ptr<Conn> newStream(std::unique_ptr<WsIo<TlsStream>> io) {
  return std::make_unique<WsConn<TlsStream>>(std::move(io));
}

}  // namespace transport::ws
