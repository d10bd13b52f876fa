#include "cmd/master/key_loading.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <optional>

#include "base/console.h"
#include "base/fs.h"
#include "cmd/master/term.h"
#include "ssh/agent.h"

namespace cmd {
namespace {

// Holds secret text and wipes it when it goes.
struct WipedString {
  std::string text;
  ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The public half of the key file, known without its passphrase: the public key that an
// openssh-key-v1 file keeps in the clear, else the "KEY.pub" beside it, else the file itself
// when it holds a public key line (a key that lives only in the agent). Nothing when none
// of these gives a key.
std::optional<ssh::PublicKey> publicHalf(const std::string& path, const std::string& file) {
  if (auto key = ssh::privateKeyFilePublicKey(file)) return *key;
  if (auto pub = base::readFile(path + ".pub")) {
    if (auto line = ssh::parseAuthorizedKey(*pub)) return line->key;
  }
  if (auto line = ssh::parseAuthorizedKey(file)) return line->key;
  return std::nullopt;
}

}  // namespace

base::Result<ssh::Signer> loadKey(const std::string& path) {
  auto content = base::readFile(path);
  if (!content) {
    return base::Error::Wrap(fmt::format("Schlüssel: {}", content.error().message()),
                             content.error());
  }
  WipedString file;
  file.text.swap(*content);
  // A key that an agent holds signs there: no passphrase, and the private part of the file
  // is never decrypted. No agent, or one without the key, leaves the file to sign.
  if (auto pub = publicHalf(path, file.text)) {
    auto agentKey = ssh::findAgentSigner(*pub);
    if (!agentKey) {
      return base::Error::Wrap(fmt::format("Schlüssel {}: {}", path, agentKey.error().message()),
                               agentKey.error());
    }
    if (*agentKey) return **agentKey;
  }
  auto signer = ssh::parsePrivateKey(file.text);
  if (!signer && base::is(signer.error(), ssh::ErrPassphraseMissing)) {
    base::writeStderr(fmt::format("Passphrase für {}: ", path));
    auto line = term::readSecretLine();
    base::writeStderr("\n");  // Enter was not echoed
    if (!line) return line.error();
    WipedString passphrase;
    passphrase.text.swap(*line);  // swap, not move: no copy stays behind in `line`
    signer = ssh::parsePrivateKey(file.text, passphrase.text);
  }
  if (!signer) {
    return base::Error::Wrap(fmt::format("Schlüssel {}: {}", path, signer.error().message()),
                             signer.error());
  }
  return signer;
}

}  // namespace cmd
