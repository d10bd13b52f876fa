// A hand-written relay on loopback that misbehaves on purpose: every accepted connection runs
// a test-given script on the raw socket (which may also speak SSH through the project's
// library with custom server behaviour). Header-only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "ssh/socket_stream.h"

namespace testsupport {

class HostilePeer {
 public:
  using Script = std::function<void(std::shared_ptr<ssh::SocketStream>)>;

  explicit HostilePeer(Script script) : script_(std::move(script)) {
    auto l = ssh::LoopbackListener::listen(0);
    if (!l) throw std::runtime_error("listen: " + l.error().message());
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] {
      for (;;) {
        auto s = listener_->accept();
        if (!s) return;
        std::shared_ptr<ssh::SocketStream> shared = std::move(*s);
        std::lock_guard lock(mu_);
        sockets_.push_back(shared);
        threads_.emplace_back([this, shared] { script_(shared); });
      }
    });
  }

  // Ends every connection (scripts blocked on the socket wake up) and waits for the scripts.
  ~HostilePeer() {
    listener_->close();
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) s->close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  uint16_t port() const { return listener_->port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  Script script_;
  std::unique_ptr<ssh::LoopbackListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ssh::SocketStream>> sockets_;
  std::vector<std::thread> threads_;
};

// Reads until the peer ends the connection (or it is closed under the script).
inline void drain(ssh::Stream& s) {
  uint8_t buf[4096];
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) return;
  }
}

// What in `text` a terminal would act on: control characters (C0 other than line feed and
// carriage return, DEL, C1) and bytes that are not UTF-8 (a lone 0x9b is CSI to some
// terminals), described for a failure message; empty when there are none.
inline std::string terminalControls(std::string_view text) {
  std::string found;
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::decodeRune(text, i);
    char32_t c = r.cp;
    if (!r.valid) {
      found += "byte " + std::to_string(static_cast<unsigned char>(text[i])) + " ";
    } else if ((c < 0x20 && c != U'\n' && c != U'\r') || (c >= 0x7f && c <= 0x9f)) {
      found += "U+" + std::to_string(static_cast<unsigned>(c)) + " ";
    }
    i += r.len;
  }
  return found;
}

}  // namespace testsupport
