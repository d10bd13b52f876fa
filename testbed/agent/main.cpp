// A stand-in agent for tests and demos: an SSH server on a loopback port, named by the short
// code of its host key, that registers with the relay's agent port and serves shells,
// commands, sftp and a tunnel to the remote-desktop port.
#include <openssl/crypto.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../common/hello.h"
#include "../common/util.h"
#include "base/flags.h"
#include "child_signals.h"
#include "proto/shortcode.h"
#include "session.h"
#include "ssh/server.h"
#include "ssh/session.h"
#include "ssh/socket_stream.h"

namespace {

void log(const std::string& text) { testbed::logLine("agent", text); }

int fail(const std::string& text) {
  log(text);
  return 1;
}

// Settings fixed at startup: user and keys decide who may log in, the other two serve the channels
// opened afterwards. main fills it before the first connection and leaves it unchanged from then
// on, so the connection threads read it without a lock.
struct AgentConfig {
  std::string user;
  std::vector<ssh::PublicKey> keys;
  uint16_t rdpPort = 3389;
  agent::SessionOptions session;
};

void serveTunnel(ssh::IncomingChannel in, uint16_t rdpPort) {
  auto d = ssh::parseDirectTcpip(in.extraData());
  if (!d || d->host != "127.0.0.1" || d->port != 3389) {
    log(fmt::format("direct-tcpip to {}:{} refused", d ? d->host.substr(0, 64) : "?",
                    d ? d->port : 0));
    in.reject(1, "only 127.0.0.1:3389 is reachable");
    return;
  }
  // Dialing comes before accepting, so an unreachable port is reported as a failed channel open
  // instead of a channel that opens and closes at once.
  auto sock = ssh::dialTCP("127.0.0.1", rdpPort, std::chrono::seconds(5));
  if (!sock) {
    in.reject(2, fmt::format("connect 127.0.0.1:3389: {}", sock.error().message()));
    return;
  }
  auto ch = in.accept();
  if (!ch) return;
  log("direct-tcpip to 127.0.0.1:3389 open");
  testbed::pumpBoth(std::make_shared<ssh::Channel>(std::move(*ch)),
                    std::shared_ptr<ssh::Stream>(std::move(*sock)));
  log("direct-tcpip to 127.0.0.1:3389 closed");
}

// Logs one client in and then hands out its channels until acceptChannel fails. Each session or
// tunnel gets a thread of its own, so a long shell does not hold up the next channel. Those
// threads are detached and may outlast this function, so they are given the session options and
// the port by value.
void serveConnection(const ssh::Server& server, const AgentConfig& cfg,
                     std::shared_ptr<ssh::Stream> stream) {
  auto conn = server.accept(std::move(stream));
  if (!conn) {
    log(fmt::format("login failed: {}", conn.error().message()));
    return;
  }
  std::shared_ptr<ssh::ServerConn> c = *conn;
  log(fmt::format("{} logged in", c->user()));
  for (;;) {
    auto in = c->acceptChannel(ssh::kAnyChannelType);
    if (!in) break;
    std::string type = in->type();
    if (type == "session") {
      auto ch = in->accept();
      if (ch) std::thread(agent::serveSession, std::move(*ch), cfg.session).detach();
    } else if (type == "direct-tcpip") {
      std::thread(serveTunnel, std::move(*in), cfg.rdpPort).detach();
    } else {
      in->reject(3, "unknown channel type: " + type);
    }
  }
  log(fmt::format("{} gone", c->user()));
}

// Hands one connection to an inetd-style program (for example "sshd -i -f CONFIG"): the
// socket becomes its standard input and output. The words of `command` are split at blanks.
void serveWithProgram(const std::string& command, int fd) {
  // Runs of blanks give no empty words: in "a  b" the second blank is found at 2, where end equals
  // at, so nothing is pushed and the scan goes on at 3. There is no quoting, so a word cannot
  // contain a blank.
  std::vector<std::string> words;
  for (size_t at = 0; at < command.size();) {
    size_t end = command.find(' ', at);
    if (end == std::string::npos) end = command.size();
    if (end > at) words.push_back(command.substr(at, end - at));
    at = end + 1;
  }
  if (words.empty()) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 0);
    dup2(fd, 1);
    // SIGPIPE is ignored in the agent, and an ignored signal stays ignored across exec.
    agent::resetSignalsForExec();
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // execv does not search PATH, so the first word must be a path to the program. If it fails,
    // _exit leaves without running the agent's exit handlers in the child.
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) {
    log("fork failed");
    return;
  }
  // Waits for the child only to reap it; without this each served connection would leave a zombie
  // process.
  std::thread([pid] {
    int st = 0;
    waitpid(pid, &st, 0);
  }).detach();
}

std::string machineArch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

std::string localHostname() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so a name cut short is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string localUser() {
  if (passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return "unknown";
}

// Registers with the relay and returns once the relay confirmed; a thread then watches the
// registration and ends the agent when the relay closes it (relay gone or invitation revoked).
base::Error registerWithRelay(const std::string& relayAddr, const testbed::AgentHello& hello) {
  auto port = testbed::loopbackPort(relayAddr);
  if (!port) return port.error();
  auto conn = ssh::dialTCP("127.0.0.1", *port, std::chrono::seconds(5));
  if (!conn) return conn.error();
  std::shared_ptr<ssh::SocketStream> s = std::move(*conn);
  if (base::Error err = s->write(ssh::asBytes(testbed::encodeAgentHello(hello)))) return err;
  std::string answer;
  // Reads until a line end, the end of the stream or 4096 bytes, since the answer may come in
  // pieces. "ok\n" is then cut to "ok"; any other text becomes the reason in the refusal.
  while (answer.find('\n') == std::string::npos && answer.size() < 4096) {
    uint8_t buf[256];
    auto n = s->read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  answer = answer.substr(0, answer.find('\n'));
  if (answer != "ok") {
    return base::Error::New(fmt::format("relay refused the registration: {}",
                                        answer.empty() ? "connection closed" : answer));
  }
  // The captured pointer keeps the connection open, and with it the registration. Bytes that still
  // arrive are dropped; an end or an error leads to _exit, which stops the whole process at once
  // without waiting for running sessions.
  std::thread([s] {
    uint8_t buf[256];
    for (;;) {
      auto n = s->read(buf);
      if (!n || *n == 0) break;
    }
    log("relay closed the registration; leaving");
    _exit(0);
  }).detach();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed socket or pipe then returns an error instead of killing the agent.
  signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:0", hostKeyFile, writeHostKey, user = "master", authorizedKeys;
  std::string relayAgents, hostname = localHostname(), os = "linux", arch = machineArch();
  std::string runAs = localUser(), version = "testbed-1", invite, rdpTarget = "127.0.0.1:3389";
  std::string sftpServer = "/usr/lib/openssh/sftp-server", inetd, announce;
  bool elevated = false;

  base::FlagSet flags("agent");
  flags.stringVar(&listen, "listen", "SSH server address (127.0.0.1:PORT, 0: any port)");
  flags.stringVar(&hostKeyFile, "hostkey", "host key file (default: a new Ed25519 key)");
  flags.stringVar(&writeHostKey, "write-hostkey", "write the host key to this file");
  flags.stringVar(&user, "user", "the user name admitted");
  flags.stringVar(&authorizedKeys, "authorized-keys", "public keys admitted for that user");
  flags.stringVar(&relayAgents, "relay-agents", "the relay's agent registration address");
  flags.stringVar(&announce, "announce",
                  "address the relay is told to dial for this agent (default: the SSH server's; "
                  "e.g. a wan proxy in front of it, so the relay-agent leg can be shaped)");
  flags.stringVar(&hostname, "hostname", "host name announced to the relay");
  flags.stringVar(&os, "os", "operating system announced to the relay");
  flags.stringVar(&arch, "arch", "architecture announced to the relay");
  flags.stringVar(&runAs, "as-user", "user account announced to the relay");
  flags.boolVar(&elevated, "elevated", "announce administrator rights");
  flags.stringVar(&version, "agent-version", "agent version announced to the relay");
  flags.stringVar(&invite, "invite", "invitation code to register with");
  flags.stringVar(&rdpTarget, "rdp-target", "where tunnels to 127.0.0.1:3389 really go (tests)");
  flags.stringVar(&sftpServer, "sftp-server", "program serving the sftp subsystem");
  flags.stringVar(&inetd, "inetd",
                  "hand each connection to this program instead (e.g. \"/usr/sbin/sshd -i -f "
                  "CONFIG\"; -hostkey must then be its host key)");
  if (base::Error err = flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    return base::is(err, base::ErrHelp) ? 0 : 2;
  }

  // Without -hostkey each start makes a new key, and since the short code is derived from it, a
  // new code too.
  ssh::Signer hostKey;
  if (hostKeyFile.empty()) {
    hostKey = ssh::generateEd25519();
  } else {
    auto text = testbed::readWholeFile(hostKeyFile);
    if (!text) return fail(text.error().message());
    auto key = ssh::parsePrivateKey(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) return fail(fmt::format("host key: {}", key.error().message()));
    hostKey = *key;
  }
  if (!writeHostKey.empty()) {
    auto text = ssh::marshalOpenSSHPrivateKey(hostKey, "agent");
    if (!text) return fail(text.error().message());
    FILE* f = std::fopen(writeHostKey.c_str(), "w");
    if (!f) return fail(fmt::format("open {}: failed", writeHostKey));
    // The mode is narrowed before any key byte is written.
    fchmod(fileno(f), 0600);
    bool ok = std::fwrite(text->data(), 1, text->size(), f) == text->size();
    std::fclose(f);
    OPENSSL_cleanse(text->data(), text->size());
    if (!ok) return fail(fmt::format("write {}: failed", writeHostKey));
  }

  AgentConfig cfg;
  cfg.user = user;
  cfg.session.sftpServer = sftpServer;
  auto rdp = testbed::loopbackPort(rdpTarget);
  if (!rdp) return fail(rdp.error().message());
  cfg.rdpPort = *rdp;
  if (!authorizedKeys.empty()) {
    auto text = testbed::readWholeFile(authorizedKeys);
    if (!text) return fail(text.error().message());
    auto keys = ssh::parseAuthorizedKeys(*text);
    if (!keys) return fail(fmt::format("{}: {}", authorizedKeys, keys.error().message()));
    for (const auto& k : *keys) cfg.keys.push_back(k.key);
  }
  if (cfg.keys.empty()) log("no authorized keys: nobody can log in");

  ssh::ServerConfig sc;
  sc.hostKeys = {hostKey};
  sc.serverVersion = "SSH-2.0-corvane-agent-testbed";
  // Lets channels of any type through, so that serveConnection itself can refuse the unknown ones
  // with a reason.
  sc.mux.channelTypes = {std::string(ssh::kAnyChannelType)};
  sc.mux.refuseGlobalRequests = true;
  // A login needs both the configured user name and a listed key; with an empty list the search
  // finds nothing and every login is refused. The callback refers to cfg, which must therefore
  // outlive the server's use of it.
  sc.auth.publicKey = [&cfg](const ssh::PublicKeyRequest& r) {
    bool ok =
        r.user == cfg.user && std::find(cfg.keys.begin(), cfg.keys.end(), r.key) != cfg.keys.end();
    return ok ? ssh::AuthDecision::Accept : ssh::AuthDecision::Reject;
  };
  // Static, because detached connection threads keep a reference to it.
  static const ssh::Server server(std::move(sc));

  auto port = testbed::loopbackPort(listen);
  if (!port) return fail(port.error().message());
  // The port is bound before registering, because with port 0 only the listener knows the number
  // to announce.
  auto listener = ssh::LoopbackListener::listen(*port);
  if (!listener) return fail(fmt::format("listen {}: {}", listen, listener.error().message()));
  std::string code = proto::ShortCode(hostKey.publicKey());
  uint16_t bound = (*listener)->port();

  if (!relayAgents.empty()) {
    if (announce.empty()) announce = fmt::format("127.0.0.1:{}", bound);
    testbed::AgentHello hello{code, hostname, os, arch, runAs, elevated, version, announce, invite};
    if (base::Error err = registerWithRelay(relayAgents, hello)) return fail(err.message());
  }
  log(fmt::format("code {} on port {}", code, bound));
  // When a relay is given, this comes after the registration succeeded, so a test that waits for
  // the line finds the agent registered and its port listening.
  testbed::printReady(fmt::format("ready code={} port={}", code, bound));

  for (;;) {
    auto s = (*listener)->accept();
    if (!s) return fail(fmt::format("accept: {}", s.error().message()));
    // In this mode the SSH server above is not used: login and sessions are the program's
    // business, while the announced code still comes from the host key loaded here.
    if (!inetd.empty()) {
      serveWithProgram(inetd, (*s)->fd());
      continue;  // the program has its own copy of the socket; ours closes here
    }
    std::shared_ptr<ssh::Stream> stream = std::move(*s);
    std::thread(serveConnection, std::cref(server), std::cref(cfg), stream).detach();
  }
}
