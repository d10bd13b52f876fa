// Server user authentication (RFC 4252, RFC 4256): the "ssh-userauth" service with
// publickey, password and keyboard-interactive decided by the application's callbacks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys.h"
#include "ssh/transport.h"

namespace ssh {

// The client used up its attempts.
extern const base::Error ErrTooManyAuthFailures;  // "ssh: too many authentication failures"

enum class AuthDecision { Reject, Accept, Partial };

struct KeyboardInteractiveQuestion {
  std::string prompt;
  bool echo = false;
};

// Lets a keyboard-interactive callback run rounds of questions with the client.
class KeyboardInteractiveChallenge {
 public:
  virtual ~KeyboardInteractiveChallenge() = default;
  // Sends one round (possibly with no questions) and returns the answers in order.
  virtual base::Result<std::vector<std::string>> ask(
      std::string_view name, std::string_view instruction,
      const std::vector<KeyboardInteractiveQuestion>& questions) = 0;
};

struct ServerAuthConfig {
  // Each unset callback leaves its method out of the offered list.
  std::function<AuthDecision(const std::string& user, const PublicKey& key)> publicKey;
  // The password as sent; the callback compares it (and should not keep it).
  std::function<AuthDecision(const std::string& user, const std::string& password)> password;
  std::function<AuthDecision(const std::string& user, KeyboardInteractiveChallenge& challenge)>
      keyboardInteractive;
  // Failed attempts allowed; the first "none" probe does not count.
  int maxAuthTries = 6;
  // Sent before the first answer when not empty.
  std::string banner;
};

// Who logged in, and how.
struct AuthResult {
  std::string user;
  std::string method;   // the method of the final, successful step
  PublicKey publicKey;  // when a public key was accepted (the latest one)
};

// Serves "ssh-userauth" over `transport` until the client is authenticated.
base::Result<AuthResult> authenticateServer(Transport& transport, const ServerAuthConfig& config);

}  // namespace ssh
