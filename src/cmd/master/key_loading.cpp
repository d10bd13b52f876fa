#include "cmd/master/key_loading.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/console.h"
#include "base/fs.h"
#include "cmd/master/term.h"

namespace cmd {
namespace {

// Holds secret text and wipes it when it goes.
struct WipedString {
  std::string text;
  ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

base::Result<ssh::Signer> loadKey(const std::string& path) {
  auto content = base::readFile(path);
  if (!content) {
    return base::Error::Wrap(fmt::format("Schlüssel: {}", content.error().message()),
                             content.error());
  }
  WipedString file;
  file.text.swap(*content);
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
