#include "master/rdp.h"

#include <array>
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

void forwardOne(std::shared_ptr<ssh::Stream> local, const InnerFunc& inner,
                const std::function<void(const base::Error&)>& onError) {
  std::shared_ptr<ssh::Connection> conn = inner();
  auto agent = conn ? DialRDP(*conn)
                    : base::Result<std::shared_ptr<ssh::Stream>>(
                          base::Error::New("no connection to the agent"));
  if (!agent) {
    onError(agent.error());
    local->close();
    return;
  }
  std::shared_ptr<ssh::Stream> remote = *agent;
  // This thread carries the local side's bytes; a second one carries the agent's back. Both
  // half-close their target when their source ends, and only when both have ended are the
  // streams closed: the agent's first, then the local connection.
  std::thread back([remote, local] { copyThenCloseWrite(*remote, *local); });
  copyThenCloseWrite(*local, *remote);
  back.join();
  remote->close();
  local->close();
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
                       std::function<void(const base::Error&)> onError) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (base::is(conn.error(), transport::ErrListenerClosed)) return base::Error();
      return conn.error();
    }
    // Detached: a tunnel connection lives until one side closes it or the link is closed.
    std::thread(forwardOne, std::shared_ptr<ssh::Stream>(std::move(*conn)), inner, onError)
        .detach();
  }
}

void closeWrite(ssh::Stream& stream) { [[maybe_unused]] base::Error ignored = stream.closeWrite(); }

}  // namespace master
