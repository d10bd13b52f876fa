// A stand-in relay for tests and demos: masters log in over SSH (TCP, ws or wss) with a key
// and one-time codes or a resume token; agents register on a side port and are reached
// through "connect@corvane" channels. Listens on 127.0.0.1 only.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/util.h"
#include "base/flags.h"
#include "listeners.h"
#include "ssh/keys.h"
#include "ssh/socket_stream.h"
#include "state.h"
#include "totp.h"
#include "ws_listener.h"

namespace {

// Logs the reason and gives exit status 1, so main can return the call directly; a flag error
// exits with 2 instead.
int fail(const std::string& text) {
  testbed::logLine("relay", text);
  return 1;
}

// Without a path the key is new on each start, so a client that remembers the fingerprint needs a
// key file. The text read from the file is wiped whether or not it parsed.
base::Result<ssh::Signer> loadOrMakeHostKey(const std::string& path) {
  if (path.empty()) return ssh::generateEd25519();
  auto text = testbed::readWholeFile(path);
  if (!text) return text.error();
  auto key = ssh::parsePrivateKey(*text);
  OPENSSL_cleanse(text->data(), text->size());
  return key;
}

// Once the private key text exists, each path runs through the wipe at the end, which is why
// errors are kept in err instead of being returned at once.
base::Error writeKeyFile(const std::string& path, const ssh::Signer& key) {
  auto text = ssh::marshalOpenSSHPrivateKey(key, "relay");
  if (!text) return text.error();
  FILE* f = std::fopen(path.c_str(), "w");
  base::Error err;
  if (!f) {
    err = base::Error::Path("open", path, errno);
  } else {
    // Comes before the write because fopen leaves the mode to the umask, or to the file that was
    // already there; the key should not sit under a wider mode even for a moment.
    fchmod(fileno(f), 0600);
    if (std::fwrite(text->data(), 1, text->size(), f) != text->size()) {
      err = base::Error::Path("write", path, errno);
    }
    std::fclose(f);
  }
  OPENSSL_cleanse(text->data(), text->size());
  return err;
}

base::Result<std::unique_ptr<ssh::LoopbackListener>> listenOn(const std::string& addr) {
  auto port = testbed::loopbackPort(addr);
  if (!port) return port.error();
  return ssh::LoopbackListener::listen(*port);
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, a write to a socket whose peer has gone would kill the whole process; now the
  // write fails with EPIPE and only that connection ends.
  signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:0", wsAddr, wssAddr, certFile, keyFile,
              agentsAddr = "127.0.0.1:0";
  std::string controlAddr, hostKeyFile, writeHostKey, operatorKeys, user, totpSecret, totpFixed;
  std::string answerProtocol = "corvane.v1", downloadBase = "https://downloads.example.invalid";
  bool printKey = false, printTotp = false, inviteCommands = false;
  int64_t totpQuestions = 1, totpTime = 0, maxInvites = 10;

  base::FlagSet flags("relay");
  flags.stringVar(&listen, "listen", "SSH over TCP on this address (127.0.0.1:PORT, 0: any port)");
  flags.stringVar(&wsAddr, "ws", "SSH over WebSocket on this address (empty: off)");
  flags.stringVar(&wssAddr, "wss",
                  "SSH over WebSocket with TLS on this address (needs -cert, -key)");
  flags.stringVar(&certFile, "cert", "TLS certificate chain (PEM) for -wss");
  flags.stringVar(&keyFile, "key", "TLS private key (PEM) for -wss");
  flags.stringVar(&answerProtocol, "ws-answer-protocol",
                  "subprotocol answered to WebSocket clients (empty: none; for tests)");
  flags.stringVar(&agentsAddr, "agents", "agent registrations on this address");
  flags.stringVar(&controlAddr, "control", "test control commands on this address (empty: off)");
  flags.stringVar(&hostKeyFile, "hostkey", "host key file (default: a new Ed25519 key)");
  flags.stringVar(&writeHostKey, "write-hostkey", "write the host key to this file");
  flags.boolVar(&printKey, "print-key", "print the host key's authorized-keys line and exit");
  flags.stringVar(&operatorKeys, "operator-keys", "authorized keys of the operators");
  flags.stringVar(&user, "user", "the only user name admitted (empty: any)");
  flags.intVar(&totpQuestions, "totp-questions", "one-time code questions at login (0: key only)");
  flags.stringVar(&totpSecret, "totp-secret", "Base32 secret of the RFC 6238 one-time codes");
  flags.stringVar(&totpFixed, "totp-fixed", "a code that is always accepted (tests only)");
  flags.intVar(&totpTime, "totp-time", "Unix time used for one-time codes instead of the clock");
  flags.boolVar(&printTotp, "print-totp",
                "print the current one-time code of -totp-secret and exit");
  flags.boolVar(&inviteCommands, "invite-commands",
                "add Windows and Linux command lines to invitations");
  flags.stringVar(&downloadBase, "download-base", "download base named in those command lines");
  flags.intVar(&maxInvites, "max-invites", "open invitations allowed at once");
  if (base::Error err = flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    return base::is(err, base::ErrHelp) ? 0 : 2;
  }

  relay::Options opts;
  opts.user = user;
  opts.totpQuestions = totpQuestions;
  opts.totpFixed = totpFixed;
  opts.clockOverride = totpTime;
  opts.inviteCommands = inviteCommands;
  opts.downloadBase = downloadBase;
  opts.maxInvites = maxInvites;
  if (!totpSecret.empty()) {
    // Three copies of the secret exist for a while: the Base32 text, the decoded key and
    // opts.totpKey. The first two are wiped here, the text even when it does not decode, and the
    // last stays because logins are checked against it.
    auto key = relay::base32Decode(totpSecret);
    OPENSSL_cleanse(totpSecret.data(), totpSecret.size());
    if (!key) return fail(key.error().message());
    opts.totpKey = *key;
    OPENSSL_cleanse(key->data(), key->size());
  }
  // Handled before any host key is loaded or made, so this mode needs nothing but the secret. It
  // follows -totp-time like the relay itself, so a test can get the code for a fixed moment.
  if (printTotp) {
    if (opts.totpKey.empty()) return fail("-print-totp needs -totp-secret");
    int64_t now = totpTime != 0 ? totpTime
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    testbed::printReady(relay::totpCode(opts.totpKey, now));
    return 0;
  }
  // The order of the next steps lets one run with -write-hostkey and -print-key make a key, save
  // it and print its public line without opening a port.
  auto hostKey = loadOrMakeHostKey(hostKeyFile);
  if (!hostKey) return fail(fmt::format("host key: {}", hostKey.error().message()));
  if (!writeHostKey.empty()) {
    if (base::Error err = writeKeyFile(writeHostKey, *hostKey)) return fail(err.message());
  }
  if (printKey) {
    testbed::printReady(ssh::authorizedKeyLine(hostKey->publicKey(), "relay"));
    return 0;
  }
  // serverConfig casts this number to size_t for the length of its question list, where a negative
  // value would turn into a huge one.
  if (totpQuestions < 0 || totpQuestions > 16) return fail("-totp-questions: 0 to 16");
  // With questions to ask but nothing to compare the answers with, totpValid would refuse every
  // code and no login could succeed.
  if (totpQuestions > 0 && opts.totpKey.empty() && opts.totpFixed.empty()) {
    return fail("one-time codes need -totp-secret or -totp-fixed");
  }

  if (!operatorKeys.empty()) {
    auto text = testbed::readWholeFile(operatorKeys);
    if (!text) return fail(text.error().message());
    auto keys = ssh::parseAuthorizedKeys(*text);
    if (!keys) return fail(fmt::format("{}: {}", operatorKeys, keys.error().message()));
    for (const auto& k : *keys) opts.operatorKeys.push_back(k.key);
  }
  if (opts.operatorKeys.empty()) testbed::logLine("relay", "no operator keys: nobody can log in");

  // The listener threads keep references to this object and are never joined, so it has static
  // storage instead of living on main's stack. From here on opts is moved from and must not be
  // read.
  static relay::Relay state(std::move(opts));
  auto signer = std::make_shared<ssh::Signer>(*hostKey);

  // The SSH and agent ports are bound first but served last, so a bad option or a taken port
  // further down ends the program before either accepts a connection.
  auto sshListener = listenOn(listen);
  if (!sshListener)
    return fail(fmt::format("listen {}: {}", listen, sshListener.error().message()));
  auto agentListener = listenOn(agentsAddr);
  if (!agentListener) {
    return fail(fmt::format("listen {}: {}", agentsAddr, agentListener.error().message()));
  }
  // Read now because the listeners are moved into their threads later. With port 0 asked for, this
  // is where the real number comes from.
  uint16_t sshPort = (*sshListener)->port(), agentsPort = (*agentListener)->port();
  uint16_t wsPort = 0, wssPort = 0, controlPort = 0;
  // Runs the same steps for ws and wss; each tuple holds the address, whether TLS is used and
  // where the bound port goes. An address left empty keeps its port at 0. The first element names
  // std::tuple so that the second can be written in plain braces.
  for (auto [addr, tls, out] : {std::tuple{wsAddr, false, &wsPort}, {wssAddr, true, &wssPort}}) {
    if (addr.empty()) continue;
    auto port = testbed::loopbackPort(addr);
    if (!port) return fail(port.error().message());
    relay::WsOptions wo;
    wo.port = *port;
    wo.answerProtocol = answerProtocol;
    if (tls) {
      if (certFile.empty() || keyFile.empty()) return fail("-wss needs -cert and -key");
      wo.certFile = certFile;
      wo.keyFile = keyFile;
    }
    auto bound = relay::startWsListener(state, signer, wo);
    if (!bound) return fail(bound.error().message());
    *out = *bound;
  }
  if (!controlAddr.empty()) {
    auto l = listenOn(controlAddr);
    if (!l) return fail(fmt::format("listen {}: {}", controlAddr, l.error().message()));
    controlPort = (*l)->port();
    relay::startControlListener(state, std::move(*l));
  }
  relay::startSshListener(state, signer, std::move(*sshListener));
  relay::startAgentListener(state, std::move(*agentListener));

  testbed::logLine("relay",
                   fmt::format("host key {}", ssh::fingerprintSHA256(signer->publicKey())));
  // Printed once all listeners are started, so a test can wait for this line and read the ports
  // from it. With the default flags ws, wss and control show 0, meaning off.
  testbed::printReady(fmt::format("ready ssh={} ws={} wss={} agents={} control={}", sshPort, wsPort,
                                  wssPort, agentsPort, controlPort));
  // pause returns after a handled signal, hence the loop. Returning from main would end the
  // process and the detached threads with it.
  for (;;) pause();
}
