#include "master/rdp.h"

#include <array>
#include <mutex>
#include <thread>

#include "ssh/channel.h"
#include "ssh/mux.h"
#include "transport/listener.h"

namespace master {

namespace {

constexpr std::string_view kRDPHost = "127.0.0.1";
constexpr uint32_t kRDPPort = 3389;

// Copies `from` into `to` until `from` ends or either side fails, then sends end of file on.
void copyThenCloseWrite(ssh::Stream& from, ssh::Stream& to) {
  std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    if (to.write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  closeWrite(to);
}

// One tunnel connection: the local socket and, once dialled, the agent stream; stop() closes
// both, from any thread, so that both copies end.
class ForwardedConnection {
 public:
  explicit ForwardedConnection(std::shared_ptr<ssh::Stream> local) : local_(std::move(local)) {}
  ssh::Stream& local() { return *local_; }
  // Keeps `remote` for stop(); false (and `remote` closed) when stop() came first.
  bool attach(std::shared_ptr<ssh::Stream> remote) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      remote->close();
      return false;
    }
    remote_ = std::move(remote);
    return true;
  }
  void stop() {
    std::shared_ptr<ssh::Stream> remote;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      remote = remote_;
    }
    if (remote) remote->close();
    local_->close();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ssh::Stream> local_;
  std::shared_ptr<ssh::Stream> remote_;
  bool stopped_ = false;
};

void forwardOne(ForwardedConnection& conn, const InnerFunc& inner,
                const std::function<void(const base::Error&)>& onError) {
  std::shared_ptr<ssh::Connection> agentConn = inner();
  auto agent = agentConn ? DialRDP(*agentConn)
                         : base::Result<std::shared_ptr<ssh::Stream>>(
                               base::Error::New("no connection to the agent"));
  if (!agent) {
    onError(agent.error());
    conn.local().close();
    return;
  }
  std::shared_ptr<ssh::Stream> remote = *agent;
  if (!conn.attach(remote)) return;
  ssh::Stream& local = conn.local();
  // This thread carries the local side's bytes; a second one carries the agent's back. Both
  // half-close their target when their source ends, and only when both have ended are the
  // streams closed: the agent's first, then the local connection.
  std::thread back([&] { copyThenCloseWrite(*remote, local); });
  copyThenCloseWrite(local, *remote);
  back.join();
  remote->close();
  local.close();
}

}  // namespace

const std::string rdpAddr = transport::joinHostPort(kRDPHost, std::to_string(kRDPPort));

base::Result<std::shared_ptr<ssh::Stream>> DialRDP(ssh::Connection& inner) {
  auto ch = inner.dialDirectTcpip(kRDPHost, kRDPPort, "0.0.0.0", 0);
  if (!ch) {
    if (auto refusal = ssh::asOpenChannelError(ch.error())) {
      return base::Error::New(refusal->message);
    }
    return ch.error();
  }
  return std::shared_ptr<ssh::Stream>(std::make_shared<ssh::Channel>(std::move(*ch)));
}

base::Error ForwardRDP(transport::TcpListener& listener, InnerFunc inner,
                       std::function<void(const base::Error&)> onError, ThreadGroup& connections) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (base::is(conn.error(), transport::ErrListenerClosed)) return base::Error();
      return conn.error();
    }
    // A tunnel connection lives until one side closes it or the group is stopped: closing the
    // local socket ends both copies (the agent stream is closed as the forwarding ends).
    auto local = std::make_shared<ForwardedConnection>(std::move(*conn));
    if (!connections.start([local, inner, onError] { forwardOne(*local, inner, onError); },
                           [local] { local->stop(); })) {
      local->stop();
    }
  }
}

RDPTunnel::RDPTunnel(std::shared_ptr<transport::TcpListener> listener, InnerFunc inner,
                     std::function<void(const base::Error&)> onError)
    : listener_(std::move(listener)) {
  acceptLoop_ = std::thread([this, inner = std::move(inner), onError = std::move(onError)] {
    [[maybe_unused]] base::Error ignored = ForwardRDP(*listener_, inner, onError, connections_);
  });
}

RDPTunnel::~RDPTunnel() {
  listener_->close();
  acceptLoop_.join();
  connections_.stop();
}

void closeWrite(ssh::Stream& stream) { [[maybe_unused]] base::Error ignored = stream.closeWrite(); }

}  // namespace master
