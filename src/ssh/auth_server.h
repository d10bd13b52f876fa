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

// What the client has proven so far in this authentication. It starts empty and is reset when
// the client changes the user name.
struct AuthState {
  // Keys the client signed with (the signature verified) and the publicKey callback accepted
  // with Accept or Partial, oldest first.
  std::vector<PublicKey> verifiedKeys;
  // Methods that ended in partial success, in order.
  std::vector<std::string> partialMethods;
};

// One "publickey" request as the publicKey callback sees it.
struct PublicKeyRequest {
  const std::string& user;
  const PublicKey& key;
  // True when the request carried a signature over this session that verified with `key`.
  // False for a query, which only asks whether the key would do: whatever the callback
  // answers, a query never counts as success or partial success (anything but Reject only
  // makes the server answer PK_OK). Record a factor as passed only when this is true.
  bool verified;
  const AuthState& state;
};

// Decides "publickey" requests; asked for queries and signed requests alike.
using PublicKeyCallback = std::function<AuthDecision(const PublicKeyRequest&)>;

struct ServerAuthConfig {
  // Each unset callback leaves its method out of the offered list. The password and
  // keyboard-interactive callbacks get what the client proved before (`state`), so a second
  // factor can demand a verified key without keeping state of its own.
  PublicKeyCallback publicKey;
  // The password as sent; the callback compares it (and should not keep it).
  std::function<AuthDecision(const std::string& user, const std::string& password,
                             const AuthState& state)>
      password;
  std::function<AuthDecision(const std::string& user, KeyboardInteractiveChallenge& challenge,
                             const AuthState& state)>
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
  PublicKey publicKey;  // the latest key that signed and was accepted, if any
  AuthState state;      // the verified keys (the final one included) and partial steps
};

// Serves "ssh-userauth" over `transport` until the client is authenticated.
base::Result<AuthResult> authenticateServer(Transport& transport, const ServerAuthConfig& config);

}  // namespace ssh
