// Feeds arbitrary connection-layer packets into a Mux whose application side opens a channel,
// accepts incoming opens (some with standard error discarded) and answers every request, so
// that hostile input reaches every dispatch path. Input: packets as a 2-byte big-endian length and
// that many bytes.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/stream.h"

namespace {

// Plays the script to the Mux: first the confirmation of the Mux's own channel open (so that
// channel 0 exists), then the fuzzer's packets, then end of stream.
class ScriptConn final : public ssh::PacketConn, private ssh::ReaderSender {
 public:
  explicit ScriptConn(std::deque<ssh::Bytes> script) : script_(std::move(script)) {}

  base::Error writePacket(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    if (closed_) return ssh::ErrEOF;
    if (!p.empty() && p[0] == ssh::kMsgChannelOpen) {
      opened_ = true;
      cv_.notify_all();
    }
    return base::Error();
  }

  base::Result<ssh::Bytes> readPacket(ssh::ReadRole) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return opened_ || closed_; });
    if (closed_) return ssh::ErrEOF;
    if (!confirmed_) {
      confirmed_ = true;
      return ssh::Writer()
          .byte(ssh::kMsgChannelOpenConfirmation)
          .u32(0)
          .u32(0)
          .u32(1 << 16)
          .u32(512)
          .bytes();
    }
    if (script_.empty()) return ssh::ErrEOF;
    ssh::Bytes p = std::move(script_.front());
    script_.pop_front();
    return p;
  }

  ssh::ReaderSender& readerSender() override { return *this; }
  base::Error send(std::span<const uint8_t> p) override { return writePacket(p); }
  base::Error sendUnimplemented() override {
    return writePacket(ssh::Bytes{ssh::kMsgUnimplemented, 0, 0, 0, 0});
  }

  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ssh::Bytes> script_;
  bool opened_ = false;
  bool confirmed_ = false;
  bool closed_ = false;
};

void serveChannel(ssh::Channel ch) {
  std::thread requests([ch]() mutable {
    for (bool ok = false;; ok = !ok) {
      auto req = ch.acceptRequest();
      if (!req) return;
      req->reply(ok);
    }
  });
  uint8_t buf[700];
  for (int i = 0;; ++i) {
    auto n = (i % 2 ? ch.stderrStream().read(buf) : ch.read(buf));
    if (!n || *n == 0) break;
    if (i == 3) ch.write(std::span<const uint8_t>(buf, *n));
  }
  ch.closeWrite();
  ch.close();
  requests.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<ssh::Bytes> script;
  while (size >= 2) {
    size_t len = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    script.emplace_back(data + 2, data + 2 + len);
    data += 2 + len;
    size -= 2 + len;
  }
  auto conn = std::make_shared<ScriptConn>(std::move(script));
  ssh::MuxConfig cfg;
  cfg.windowSize = 4096;
  cfg.maxPacket = 1024;
  cfg.channelTypes = {"session", std::string(ssh::kAnyChannelType)};
  cfg.maxQueuedGlobalRequests = 4;
  cfg.maxQueuedChannelOpens = 4;
  cfg.maxQueuedChannelRequests = 4;
  ssh::Mux mux(conn, cfg);

  std::thread globals([&] {
    for (bool ok = true;; ok = !ok) {
      auto req = mux.acceptGlobalRequest();
      if (!req) return;
      req->reply(ok, ssh::asBytes("reply"));
    }
  });
  std::thread opens([&] {
    for (int i = 0;; ++i) {
      auto in = mux.acceptChannel(i % 2 ? "session" : ssh::kAnyChannelType);
      if (!in) return;
      if (i % 3 == 2) {
        in->reject(ssh::kOpenConnectFailed, "no");
        continue;
      }
      auto ch = in->accept();
      if (!ch) continue;
      if (i % 3 == 1) ch->discardStderr(16);  // stderr credited on arrival, little kept
      serveChannel(std::move(*ch));
    }
  });
  std::thread own([&] {
    auto ch = mux.openChannel("session");
    if (ch) serveChannel(std::move(*ch));
  });
  std::thread global([&] { (void)mux.sendRequest("keepalive@openssh.com", true); });

  mux.wait();
  own.join();
  global.join();
  globals.join();
  opens.join();
  return 0;
}
