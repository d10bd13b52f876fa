#include "cmd/master/files.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <thread>

#include "base/console.h"
#include "cmd/master/serve.h"
#include "cmd/master/winscp_command.h"
#include "cmd/master/winscp_install.h"
#include "master/local_server.h"
#include "transport/listener.h"

namespace cmd {

namespace {

// Texts that hold the one-time password are wiped when they go out of scope.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// 16 random bytes as 32 lower-case hex digits.
base::Result<std::unique_ptr<WipedText>> oneTimePassword() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return base::Error::New("no random bytes for the one-time password");
  }
  auto password = std::make_unique<WipedText>();
  password->text.reserve(raw.size() * 2);
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    password->text += kHex[b >> 4];
    password->text += kHex[b & 15];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return password;
}

}  // namespace

RunOutcome files(master::Link& link, const ssh::PublicKey& key, const master::FileConfig& cfg) {
  auto server = master::LocalServer::NewLocalServer(
      [l = link.shared_from_this()]() -> std::shared_ptr<ssh::Connection> { return l->Inner(); },
      key);
  if (!server) return {0, server.error()};
  auto password = oneTimePassword();
  if (!password) return {0, password.error()};
  (*server)->AllowPassword((*password)->text);
  (*server)->Log = logLine;

  auto listener = transport::TcpListener::listen("127.0.0.1:0");
  if (!listener) return {0, listener.error()};
  std::shared_ptr<transport::TcpListener> socket = std::move(*listener);
  transport::CloseListenerAtExit closeAtReturn{socket};
  // Detached: it ends when the listener is closed at return; its sessions end with the link.
  std::thread([server = *server, socket] { server->Serve(*socket); }).detach();

  WipedText session{fmt::format("sftp://master:{}@{}", (*password)->text, socket->addr())};

  auto program = ensureWinSCP(cfg.DownloadURL);
  if (!program) {
    return {0, base::Error::Wrap(fmt::format("WinSCP: {}", program.error().message()),
                                 program.error())};
  }
  ChildSpec launch = winscpCommand(*program, session.text, (*server)->HostKey());
  auto browser = ChildProcess::start(launch);
  for (auto& [name, value] : launch.env) OPENSSL_cleanse(value.data(), value.size());
  OPENSSL_cleanse(launch.windowsCommandLine.data(), launch.windowsCommandLine.size());
  if (!browser) {
    return {0, base::Error::Wrap(fmt::format("WinSCP starten: {}", browser.error().message()),
                                 browser.error())};
  }
  base::writeStderr(fmt::format(
      "\nDateibrowser (WinSCP) für {} geöffnet. Schließen von WinSCP, q + Enter oder Strg+C "
      "beendet den Zugang.\n",
      link.Code()));

  if (base::Error err = waitEnd(link, (*browser)->exited())) return {0, err};
  (*browser)->terminate();
  base::writeStderr("Dateizugang beendet.\n");
  return {0, base::Error()};
}

}  // namespace cmd
