/*
 * Turns a loaded configuration into a logged-in relay client. The private key comes first, so a
 * passphrase question appears before the connecting line, and a bad key of either kind ends the
 * attempt before the client is called.
 */
#include "cmd/master/login.h"

#include <fmt/format.h>

#include "base/console.h"
#include "cmd/master/console_input.h"
#include "cmd/master/key_loading.h"

namespace cmd {

base::Result<std::shared_ptr<master::Client>> login(const master::FileConfig& cfg) {
  auto signer = loadKey(cfg.IdentityFile);
  if (!signer) return signer.error();
  auto hostKey = ssh::parseAuthorizedKey(cfg.RelayHostKey);
  if (!hostKey) {
    return base::Error::Wrap(fmt::format("relay_host_key: {}", hostKey.error().message()),
                             hostKey.error());
  }
  base::writeStderr(fmt::format("Verbinde mit {} \u2026\n", cfg.Relay));
  master::Config relay;
  relay.Relay = cfg.Relay;
  relay.RelayHostKey = hostKey->key;
  relay.User = cfg.User;
  relay.Key = *signer;
  // Nothing is asked at this point; the prompt appears only if the client calls back for a code.
  relay.TOTP = [] { return prompt("TOTP-Code: "); };
  return master::Client::Login(base::Context::background(), std::move(relay));
}

}  // namespace cmd
