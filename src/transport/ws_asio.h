// The Boost.Asio names and the dial driver shared by the WebSocket client's .cpp files. Only
// those files include this header, so Asio stays out of everything else.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"

namespace transport::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Runs the asynchronous steps of a dial on the calling thread. When the context ends, or a
// step's own time limit passes, `abort` (which closes the socket in use) stops the step in
// progress, and `failure` tells why it failed.
class Driver {
 public:
  Driver(asio::io_context& ioc, const base::Context& ctx);
  ~Driver();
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
  base::Error failure(error_code ec, std::string_view what) const;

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

}  // namespace transport::ws
