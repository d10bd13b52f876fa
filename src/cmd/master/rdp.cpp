#include "cmd/master/rdp.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/console.h"
#include "cmd/master/child_process.h"
#include "cmd/master/console_ops.h"
#include "cmd/master/serve.h"
#include "master/rdp.h"
#include "transport/listener.h"

namespace cmd {

namespace {

constexpr std::string_view kPreferredAddr = "127.0.0.1:13389";
constexpr std::string_view kFallbackAddr = "127.0.0.1:0";
// A client that ends sooner than this most likely failed to start its window (or handed the
// session to a running instance); the tunnel then stays for a manual connection.
constexpr auto kEarlyExit = std::chrono::seconds(5);

// Watches the client and signals `ended` when its window was closed after a real session.
void watchClient(std::shared_ptr<ChildProcess> client, base::Event ended) {
  const auto started = std::chrono::steady_clock::now();
  client->exited().wait();
  if (std::chrono::steady_clock::now() - started >= kEarlyExit) {
    ended.signal();
    return;
  }
  base::writeStderr(
      "Hinweis: mstsc hat sich sofort beendet – der Tunnel bleibt bis q + Enter offen.\n");
}

}  // namespace

RunOutcome rdp(master::Link& link) {
  // The probe: is there a remote-desktop service on the agent at all?
  std::shared_ptr<ssh::Connection> inner = link.Inner();
  auto probe = master::DialRDP(*inner);
  if (!probe) {
    return {0,
            base::Error::Wrap(fmt::format("Remotedesktop auf dem Zielsystem nicht erreichbar: {}",
                                          probe.error().message()),
                              probe.error())};
  }
  (*probe)->close();

  auto listener = transport::TcpListener::listen(kPreferredAddr);
  if (!listener) listener = transport::TcpListener::listen(kFallbackAddr);
  if (!listener) return {0, listener.error()};
  std::shared_ptr<transport::TcpListener> socket = std::move(*listener);
  transport::CloseListenerAtExit closeAtReturn{socket};

  // Ends at return: the listener is closed and the open tunnel connections with it.
  master::RDPTunnel tunnel(
      socket,
      [l = link.shared_from_this()]() -> std::shared_ptr<ssh::Connection> { return l->Inner(); },
      [](const base::Error& err) {
        logLine(fmt::format("RDP-Verbindung fehlgeschlagen: {}", consoleText(err.message())));
      });

  const std::string addr = socket->addr();
  base::writeStderr(fmt::format("\nRemotedesktop-Tunnel zu {} auf {}.\n", link.Code(), addr));

  std::optional<base::Event> clientEnded;
  ChildSpec clientSpec;
  clientSpec.program = kRDPClient;
  clientSpec.args = {"/v:" + addr};
  auto client = ChildProcess::start(clientSpec);
  if (!client) {
    base::writeStderr(
        fmt::format("mstsc konnte nicht gestartet werden ({}) – bitte manuell mit {} verbinden.\n",
                    client.error().message(), addr));
  } else {
    base::writeStderr("Remotedesktop gestartet. Anmeldung mit einem Konto des Zielsystems.\n");
    clientEnded.emplace();
    // Detached: the master never stops the client; the watcher ends when the client does.
    std::thread(watchClient, *client, *clientEnded).detach();
  }
  InterruptSubscription interrupt;
  base::writeStderr(
      "Schließen des Remotedesktop-Fensters, q + Enter oder Strg+C beendet den Tunnel.\n");

  if (base::Error err = waitEnd(link, interrupt, clientEnded)) return {0, err};
  base::writeStderr("Remotedesktop-Tunnel beendet.\n");
  return {0, base::Error()};
}

}  // namespace cmd
