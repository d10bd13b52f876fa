/*
 * Gives each bound listener a detached accept thread, which in turn starts one detached thread per
 * connection. An agent connection carries one registration line and is then read only to notice
 * its end, so the agent stays listed in the shared Relay just as long as the socket lives. A
 * control connection carries one command per line and gets one answer line for each, while SSH
 * connections go on to serveMaster. All these threads use the Relay by reference and are never
 * joined, so it has to outlive them.
 */
#include "listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <fmt/format.h>

#include "../common/util.h"
#include "master_session.h"
#include "records_json.h"

namespace relay {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

void log(const std::string& text) { testbed::logLine("relay", text); }

std::string peerAddress(const ssh::SocketStream& s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(sa.sin_port));
}

// Reads one line (without its end) of at most kMaxLine bytes; nullopt at end of stream or on
// an error. `buffer` keeps what was read beyond the line.
std::optional<std::string> readLine(ssh::Stream& s, std::string& buffer) {
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked before each read, so a peer that never ends its line can grow the buffer to 65536 +
    // 4096 bytes at most.
    if (buffer.size() > kMaxLine) return std::nullopt;
    uint8_t buf[4096];
    auto n = s.read(buf);
    if (!n || *n == 0) return std::nullopt;
    buffer.append(reinterpret_cast<const char*>(buf), *n);
  }
}

void serveAgent(Relay& relay, std::shared_ptr<ssh::SocketStream> s) {
  std::string remote = peerAddress(*s);
  std::string buffer;
  auto line = readLine(*s, buffer);
  if (!line) return;
  auto hello = decodeAgentHello(*line);
  if (!hello) {
    log(fmt::format("agent registration from {} refused: {}", remote, hello.error().message()));
    s->write(ssh::asBytes("error: bad registration\n"));
    return;
  }
  // The Relay gets the stream itself, so that revoke can close it from another thread and thereby
  // end the read loop below.
  auto id = relay.addAgent(*hello, remote, s);
  if (!id) {
    log(fmt::format("agent {} refused: {}", hello->code, id.error().message()));
    s->write(ssh::asBytes(fmt::format("error: {}\n", id.error().message())));
    return;
  }
  log(fmt::format("agent {} registered from {}", hello->code, remote));
  // The answer tells the agent that it is listed from now on.
  s->write(ssh::asBytes("ok\n"));
  // The agent stays registered as long as this connection lasts.
  uint8_t buf[1024];
  // Whatever the agent sends now is thrown away. The loop ends when the agent hangs up, when the
  // read fails or when the Relay closes the stream.
  for (;;) {
    auto n = s->read(buf);
    if (!n || *n == 0) break;
  }
  relay.removeAgent(*id);
  log(fmt::format("agent {} gone", hello->code));
}

void serveControl(Relay& relay, std::shared_ptr<ssh::SocketStream> s) {
  std::string buffer;
  while (auto line = readLine(*s, buffer)) {
    if (line->empty()) continue;
    std::string answer = relay.control(*line);
    // A command can carry a whole reply payload, so its logged part is cut to 200 bytes.
    log(fmt::format("control: {} -> {}", line->substr(0, 200), answer));
    answer += '\n';
    if (s->write(ssh::asBytes(answer))) return;
  }
}

template <class Fn>
void acceptLoop(std::unique_ptr<ssh::LoopbackListener> listener, Fn serve) {
  // The thread owns the listener. An accept error ends this one loop and destroys its listener,
  // while the other listeners go on.
  std::thread([l = std::move(listener), serve]() mutable {
    for (;;) {
      auto s = l->accept();
      if (!s) {
        log(fmt::format("accept failed: {}", s.error().message()));
        return;
      }
      std::shared_ptr<ssh::SocketStream> shared = std::move(*s);
      std::thread(serve, shared).detach();
    }
  }).detach();
}

}  // namespace

void startSshListener(Relay& relay, std::shared_ptr<ssh::Signer> hostKey,
                      std::unique_ptr<ssh::LoopbackListener> listener) {
  acceptLoop(std::move(listener), [&relay, hostKey](std::shared_ptr<ssh::SocketStream> s) {
    // The peer's address has to be taken before the stream is moved into serveMaster.
    std::string via = "tcp from " + peerAddress(*s);
    serveMaster(relay, hostKey, std::move(s), via);
  });
}

void startAgentListener(Relay& relay, std::unique_ptr<ssh::LoopbackListener> listener) {
  acceptLoop(std::move(listener),
             [&relay](std::shared_ptr<ssh::SocketStream> s) { serveAgent(relay, std::move(s)); });
}

void startControlListener(Relay& relay, std::unique_ptr<ssh::LoopbackListener> listener) {
  acceptLoop(std::move(listener),
             [&relay](std::shared_ptr<ssh::SocketStream> s) { serveControl(relay, std::move(s)); });
}

}  // namespace relay
