// A stand-in for a wide-area link on loopback: a TCP proxy in front of one target with a
// one-way delay, an optional rate cap, outages and resets, steered at run time by commands on
// standard input or on a control port. For tests and benchmarks (e.g. between master and the
// stand-in relay, or between the relay and the agent).
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../common/util.h"
#include "base/flags.h"
#include "ssh/socket_stream.h"
#include "ssh/wire.h"
#include "wan_control.h"
#include "wan_proxy.h"

namespace {

int fail(const std::string& text) {
  testbed::logLine("wan", text);
  return 1;
}

// Runs the command lines read from descriptor `in`, answering each with one line on `out`
// (when given).
void serveCommands(wan::WanProxy& proxy, int in, ssh::Stream* out) {
  std::string buffer;
  uint8_t buf[4096];
  for (;;) {
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(' ') == std::string::npos) continue;
      std::string answer = wan::runControl(proxy, line);
      testbed::logLine("wan", fmt::format("{} -> {}", line.substr(0, 200), answer));
      if (out && out->write(ssh::asBytes(answer + "\n"))) return;
    }
    if (buffer.size() > 4096) return;
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) return;
    buffer.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:0", target, delay = "0", rate = "0", controlAddr;
  base::FlagSet flags("wan");
  flags.stringVar(&listen, "listen", "address clients connect to (127.0.0.1:PORT, 0: any port)");
  flags.stringVar(&target, "target",
                  "where each connection goes (127.0.0.1:PORT; empty: set later with target)");
  flags.stringVar(&delay, "delay", "one-way delay of each direction (e.g. 50ms)");
  flags.stringVar(&rate, "rate", "rate cap of each direction in bytes/s or e.g. 20mbit (0: none)");
  flags.stringVar(&controlAddr, "control", "control commands on this address (empty: off)");
  if (base::Error err = flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    if (base::is(err, base::ErrHelp)) {
      std::string help = std::string("\n") + wan::kControlHelp;
      [[maybe_unused]] ssize_t k = ::write(2, help.data(), help.size());
      return 0;
    }
    return 2;
  }

  uint16_t targetPort = 0;
  if (!target.empty()) {
    auto p = testbed::loopbackPort(target);
    if (!p) return fail(p.error().message());
    targetPort = *p;
  }
  auto listenPort = testbed::loopbackPort(listen);
  if (!listenPort) return fail(listenPort.error().message());
  auto d = wan::parseDuration(delay);
  if (!d) return fail(d.error().message());
  auto r = wan::parseRate(rate);
  if (!r) return fail(r.error().message());

  auto proxy = wan::WanProxy::start(*listenPort, targetPort);
  if (!proxy) return fail(proxy.error().message());
  wan::WanProxy& p = **proxy;
  p.setDelay(*d);
  p.setRate(*r);

  uint16_t controlPort = 0;
  if (!controlAddr.empty()) {
    auto port = testbed::loopbackPort(controlAddr);
    if (!port) return fail(port.error().message());
    auto l = ssh::LoopbackListener::listen(*port);
    if (!l) return fail(fmt::format("listen {}: {}", controlAddr, l.error().message()));
    controlPort = (*l)->port();
    std::thread([l = std::move(*l), &p]() mutable {
      for (;;) {
        auto s = l->accept();
        if (!s) return;
        std::thread([s = std::shared_ptr<ssh::SocketStream>(std::move(*s)), &p] {
          serveCommands(p, s->fd(), s.get());
        }).detach();
      }
    }).detach();
  }

  testbed::printReady(fmt::format("ready port={} control={}", p.port(), controlPort));
  // Standard input carries commands too; answers go to standard error with the log. Its end
  // does not end the proxy (scripts start it with input from /dev/null).
  serveCommands(p, 0, nullptr);
  for (;;) pause();
}
