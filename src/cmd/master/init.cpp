/*
 * Creates a configuration file from command-line options. The options are parsed and validated
 * first, then the target path is checked, and only after that is anything written, so a rejected
 * call leaves the disk unchanged. Each failing step returns its error at once, and an empty error
 * means success.
 */
#include <fmt/format.h>

#include "base/console.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "cmd/master/commands.h"
#include "master/config.h"
#include "ssh/keys.h"

namespace cmd {

// An empty variable counts as unset. With USERNAME empty and USER set to op the result is op; with
// neither set it is the fixed name master.
std::string localUser() {
  for (const char* name : {"USERNAME", "USER"}) {
    std::string v = base::getEnv(name);
    if (!v.empty()) return v;
  }
  return "master";
}

base::Error initConfig(const std::string& path, const std::vector<std::string>& args) {
  std::string relay, relayKey, user;
  std::string key = "~/.ssh/id_ed25519";
  bool force = false;
  base::FlagSet flags("init");
  flags.stringVar(&relay, "relay", "relay address: wss://host/ws or host:port (required)");
  flags.stringVar(&relayKey, "relay-key",
                  "relay host key, output of \"relay fingerprint\" (required)");
  flags.stringVar(&key, "key", "private key file");
  flags.stringVar(&user, "user", "login name for the relay audit log (default: local user name)");
  flags.boolVar(&force, "force", "overwrite an existing configuration");
  // Words that are not options are ignored.
  if (base::Error err = flags.parse(args)) return err;

  if (relay.empty() || relayKey.empty()) {
    return base::Error::New(
        "init: -relay und -relay-key sind Pflicht, z. B.: master init -relay "
        "wss://relay.corvane.net/ws -relay-key \"ssh-ed25519 AAAA\u2026\"");
  }
  // Parsing serves only as a check here: the key is stored as text, and login parses that text
  // again.
  auto parsed = ssh::parseAuthorizedKey(relayKey);
  if (!parsed) {
    return base::Error::Wrap(fmt::format("init: -relay-key: {}", parsed.error().message()),
                             parsed.error());
  }
  if (user.empty()) user = localUser();
  if (!force && base::pathExists(path)) {
    return base::Error::New(fmt::format("{} existiert bereits (-force zum Überschreiben)", path));
  }

  master::FileConfig cfg;
  cfg.Relay = relay;
  cfg.RelayHostKey = base::trimSpace(relayKey);
  cfg.User = user;
  cfg.IdentityFile = key;  // the tilde is expanded each time the file is loaded

  // The directory has to exist before the file can be written into it.
  if (base::Error err = base::mkdirAll(base::dirName(path), 0700)) return err;
  if (base::Error err = master::writeFileAtomic(path, master::encodeFileConfig(cfg))) return err;
  base::writeStdout(fmt::format("Konfiguration geschrieben: {}\n", path));
  return base::Error();
}

}  // namespace cmd
