// authorized_keys text: options, quoting, Base64 and key blobs. Never crashes; a parsed key
// survives a round trip through its own authorized_keys line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = ssh::parseAuthorizedKey(text);
  if (key) {
    auto again = ssh::parseAuthorizedKey(ssh::authorizedKeyLine(key->key, "c"));
    if (!again || !(again->key == key->key) || again->comment != "c") __builtin_trap();
    if (key->rest.size() >= size) __builtin_trap();
  }
  (void)ssh::parseAuthorizedKeys(text);
  (void)ssh::parsePublicKey(std::span<const uint8_t>(data, size));
  return 0;
}
