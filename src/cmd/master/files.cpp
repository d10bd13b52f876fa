#include "cmd/master/files.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <thread>

#include "base/console.h"
#include "cmd/master/child_process.h"
#include "cmd/master/serve.h"
#include "cmd/master/winscp_command.h"
#include "cmd/master/winscp_install.h"
#include "master/local_server.h"
#include "ssh/secret.h"
#include "transport/listener.h"

namespace cmd {

namespace {

// Texts that hold the one-time password (views of it, joined with other parts) are built at
// their final size, so no reallocation leaves a copy behind, and wiped when dropped.
struct WipedText {
  std::string text;
  ~WipedText() { ssh::wipeMemory(text.data(), text.size()); }
};

// 16 random bytes as 32 lower-case hex digits, in the one buffer that owns the password.
base::Result<ssh::SecretBytes> oneTimePassword() {
  ssh::SecretBytes raw(16);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return base::Error::New("no random bytes for the one-time password");
  }
  ssh::SecretBytes password(raw.size() * 2);
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < raw.size(); ++i) {
    password[2 * i] = static_cast<uint8_t>(kHex[raw[i] >> 4]);
    password[2 * i + 1] = static_cast<uint8_t>(kHex[raw[i] & 15]);
  }
  return password;
}

std::string_view textOf(const ssh::SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

// "sftp://master:PASSWORD@ADDR".
std::unique_ptr<WipedText> sessionAddress(std::string_view password, std::string_view addr) {
  constexpr std::string_view kPrefix = "sftp://master:";
  auto session = std::make_unique<WipedText>();
  session->text.reserve(kPrefix.size() + password.size() + 1 + addr.size());
  session->text.append(kPrefix).append(password).append("@").append(addr);
  return session;
}

}  // namespace

RunOutcome files(master::Link& link, const ssh::PublicKey& key, const master::FileConfig& cfg) {
  auto server = master::LocalServer::NewLocalServer(
      [l = link.shared_from_this()]() -> std::shared_ptr<ssh::Connection> { return l->Inner(); },
      key);
  if (!server) return {0, server.error()};
  auto password = oneTimePassword();
  if (!password) return {0, password.error()};
  (*server)->AllowPassword(textOf(*password));
  (*server)->Log = logLine;

  auto listener = transport::TcpListener::listen("127.0.0.1:0");
  if (!listener) return {0, listener.error()};
  std::shared_ptr<transport::TcpListener> socket = std::move(*listener);
  transport::CloseListenerAtExit closeAtReturn{socket};
  // Until return: then the listener is closed and WinSCP's connection ends with it.
  master::ServingScope serving(*server, socket);

  const std::unique_ptr<WipedText> session = sessionAddress(textOf(*password), socket->addr());

  auto program = ensureWinSCP(cfg.DownloadURL);
  if (!program) {
    return {0, base::Error::Wrap(fmt::format("WinSCP: {}", program.error().message()),
                                 program.error())};
  }
  ChildSpec launch = winscpCommand(*program, session->text, (*server)->HostKey());
  auto browser = ChildProcess::start(launch);
  for (auto& [name, value] : launch.env) ssh::wipeMemory(value.data(), value.size());
  ssh::wipeMemory(launch.windowsCommandLine.data(), launch.windowsCommandLine.size());
  if (!browser) {
    return {0, base::Error::Wrap(fmt::format("WinSCP starten: {}", browser.error().message()),
                                 browser.error())};
  }
  {
    // WinSCP ends with the session on every way out but one: when the link ends, it is left
    // open, and its connection fails as this program ends.
    TerminateAtExit endBrowser(*browser);
    InterruptSubscription interrupt;
    base::writeStderr(fmt::format(
        "\nDateibrowser (WinSCP) für {} geöffnet. Schließen von WinSCP, q + Enter oder Strg+C "
        "beendet den Zugang.\n",
        link.Code()));
    if (base::Error err = waitEnd(link, interrupt, (*browser)->exited())) {
      endBrowser.release();
      return {0, err};
    }
  }
  base::writeStderr("Dateizugang beendet.\n");
  return {0, base::Error()};
}

}  // namespace cmd
