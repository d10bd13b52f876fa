// Client user authentication (RFC 4252, RFC 4256): a "none" probe, then the configured
// methods in order, following the server's list of methods that can continue and partial
// success. A first method of one key (not RSA) is signed and sent right behind the probe,
// without waiting for its answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys.h"
#include "ssh/transport.h"

namespace ssh {

// Every method was refused. The full text names the methods tried, e.g. "ssh: unable to
// authenticate, attempted methods [none publickey], no supported methods remain".
extern const base::Error ErrUnableToAuthenticate;  // "ssh: unable to authenticate"

// Answers one keyboard-interactive prompt; an error aborts authentication with that error.
using KeyboardInteractivePrompt = std::function<base::Result<std::string>(
    std::string_view name, std::string_view instruction, std::string_view prompt, bool echo)>;
// Supplies the password; an error aborts authentication with that error.
using PasswordCallback = std::function<base::Result<std::string>()>;
// Receives the server's banner text as sent (the caller decides how to show it).
using BannerCallback = std::function<void(std::string_view message)>;

// One authentication method of the client's ordered list.
struct AuthMethod {
  enum class Kind { PublicKey, Password, KeyboardInteractive };

  static AuthMethod publicKeys(std::vector<Signer> signers);
  static AuthMethod password(PasswordCallback callback);
  static AuthMethod keyboardInteractive(KeyboardInteractivePrompt callback);

  // The method's name on the wire.
  std::string_view name() const;

  Kind kind = Kind::PublicKey;
  std::vector<Signer> signers;
  PasswordCallback passwordCallback;
  KeyboardInteractivePrompt promptCallback;
};

struct ClientAuthConfig {
  std::string user;
  std::vector<AuthMethod> methods;
  BannerCallback banner;
};

// The signature algorithm used for `key` given the server's server-sig-algs: for RSA keys
// rsa-sha2-512, else rsa-sha2-256 (also when the server sent no list); other keys their type.
std::string chooseSignatureAlgorithm(const PublicKey& key,
                                     const std::vector<std::string>& serverSigAlgs);

// Runs "ssh-userauth" over `transport` (after the handshake, before the Mux starts).
base::Error authenticateClient(Transport& transport, const ClientAuthConfig& config);

}  // namespace ssh
