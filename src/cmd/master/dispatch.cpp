#include <fmt/format.h>

#include "base/console.h"
#include "base/flags.h"
#include "base/text.h"
#include "cmd/master/commands.h"
#include "cmd/master/connect_flow.h"
#include "cmd/master/console_ops.h"
#include "cmd/master/files.h"
#include "cmd/master/listings.h"
#include "cmd/master/login.h"
#include "cmd/master/menu.h"
#include "cmd/master/relay_commands.h"
#include "cmd/master/serve.h"
#include "master/config.h"
#include "revision.h"

namespace cmd {

std::string_view revision() { return MASTER_REVISION; }

namespace {

// What a command needs after the checks; filled while checking the arguments.
struct Invocation {
  std::string command;
  std::vector<std::string> rest;
  std::chrono::nanoseconds ttl{};
  int64_t uses = 1;
  std::string note;
  std::string listen{kDefaultListen};
};

base::Error checkCommand(Invocation& inv) {
  const std::string& c = inv.command;
  if (c == "list" || c == "invites" || c.empty()) return base::Error();
  if (c == "invite") {
    std::string ttl = "30m";
    base::FlagSet flags("invite");
    flags.stringVar(&ttl, "ttl", "how long new agents can use it, e.g. 30m, 8h, 7d (max. 90d)");
    flags.intVar(&inv.uses, "uses", "how many agents it admits, 0 = any number");
    flags.stringVar(&inv.note, "note",
                    "note, e.g. customer name (shown in the list and audit log)");
    if (base::Error err = flags.parse(inv.rest)) return err;
    auto parsed = parseTTL(ttl);
    if (!parsed) return parsed.error();
    inv.ttl = *parsed;
    return base::Error();
  }
  if (c == "revoke") {
    if (inv.rest.size() != 1) return base::Error::New("revoke: genau ein Einladungscode erwartet");
    return base::Error();
  }
  if (c == "connect") {
    if (inv.rest.empty()) return base::Error::New("connect: Code fehlt");
    return base::Error();
  }
  if (c == "serve") {
    base::FlagSet flags("serve");
    flags.stringVar(&inv.listen, "listen", "local listen address (loopback only)");
    if (base::Error err = flags.parse(inv.rest)) return err;
    inv.rest = flags.args();
    if (inv.rest.size() != 1) {
      return base::Error::New("serve: genau ein Code erwartet, z. B. master serve K7QM-42XP");
    }
    return checkLoopback(inv.listen);
  }
  return base::Error::New(
      fmt::format("unbekannter Befehl {} (list, invite, invites, revoke, connect, serve, init)",
                  base::quote(c)));
}

// The words after the code, joined by single blanks: the remote command line.
std::string commandLine(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 1; i < words.size(); ++i) {
    if (i > 1) line += ' ';
    line += words[i];
  }
  return line;
}

RunOutcome runCommand(const Invocation& inv, const std::shared_ptr<master::Client>& session,
                      const std::string& configPath, const master::FileConfig& cfg) {
  master::Client& client = *session;
  const std::string& c = inv.command;
  if (c == "list") {
    auto sessions = client.List();
    if (!sessions) return {0, sessions.error()};
    printSessions(*sessions);
    return {0, base::Error()};
  }
  if (c == "invites") return {0, listInvites(client)};
  if (c == "invite") return {0, invite(client, inv.ttl, inv.uses, inv.note)};
  if (c == "revoke") {
    auto disconnected = client.Revoke(inv.rest[0]);
    if (!disconnected) return {0, disconnected.error()};
    base::writeStdout(fmt::format("Einladung widerrufen, {} Agent(s) getrennt.\n", *disconnected));
    return {0, base::Error()};
  }
  if (c == "connect") return connect(session, inv.rest[0], true, shell(commandLine(inv.rest)));
  const ssh::PublicKey key = client.PublicKey();
  Action share = [&](master::Link& link) { return serve(link, key, configPath, inv.listen, cfg); };
  if (c == "serve") return connect(session, inv.rest[0], true, share);
  Action browse = [&](master::Link& link) { return files(link, key, cfg); };
  return interactive(session, askMode(share, browse));
}

}  // namespace

RunOutcome run(const std::vector<std::string>& args) {
  std::string configPath = master::DefaultConfigPath();
  bool version = false;
  base::FlagSet top("master");
  top.stringVar(&configPath, "config", "configuration file");
  top.boolVar(&version, "version", "print version and exit");
  if (base::Error err = top.parse(args)) return {0, err};

  if (version) {
    base::writeStdout(fmt::format("{}\n", revision()));
    return {0, base::Error()};
  }

  Invocation inv;
  const auto& rest = top.args();
  if (!rest.empty()) {
    inv.command = rest[0];
    inv.rest.assign(rest.begin() + 1, rest.end());
  }
  if (inv.command == "init") return {0, initConfig(configPath, inv.rest)};

  auto cfg = master::LoadFileConfig(configPath);
  if (!cfg) {
    if (base::isNotFound(cfg.error())) {
      return {0,
              base::Error::New(fmt::format(
                  "keine Konfiguration unter {} – zuerst \"master init\" ausführen", configPath))};
    }
    return {0, cfg.error()};
  }

  if (base::Error err = checkCommand(inv)) return {0, err};

  auto client = login(*cfg);
  if (!client) return {0, client.error()};
  // However the command ends, the relay session is closed within the bounded wait.
  CloseAtExit closeClient({[c = *client] { c->Close(); }});
  return runCommand(inv, *client, configPath, *cfg);
}

int mainEntry(const std::vector<std::string>& args) {
  RunOutcome out = run(args);
  if (out.err) {
    if (base::is(out.err, base::ErrHelp)) return 0;
    if (base::is(out.err, base::ErrUsage)) return 2;
    // The message itself stays as it is (callers compare and wrap it); only what reaches the
    // terminal is cleaned, since it may quote the relay or an agent.
    base::writeStderr(fmt::format("Fehler: {}\n", consoleText(out.err.message())));
    return 1;
  }
  return out.status;
}

}  // namespace cmd
