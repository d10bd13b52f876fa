#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "transport/ws_asio.h"

namespace transport::ws {

Driver::Driver(asio::io_context& ioc, const base::Context& ctx) : ioc_(ioc), ctx_(ctx) {
  watcher_ = std::thread([this] {
    if (base::Event::waitAny({finished_, ctx_.done()}) != 1u) return;
    asio::post(ioc_, [this] {
      if (over_) return;
      ctxEnded_ = true;
      if (abort) abort();
    });
  });
}

Driver::~Driver() {
  over_ = true;
  finished_.signal();
  watcher_.join();
  // A stop posted at the last moment runs now (and does nothing), while this object exists.
  ioc_.restart();
  ioc_.poll();
}

base::Error Driver::failure(error_code ec, std::string_view what) const {
  if (ctxEnded_) {
    base::Error err = ctx_.err();
    return err ? err : base::ErrCanceled;
  }
  if (timedOut_) return base::Error::New("TLS handshake timeout");
  return base::Error::New(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace transport::ws
