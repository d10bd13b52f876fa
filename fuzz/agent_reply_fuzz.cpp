// Replies of an SSH agent: the list of keys and the signature reply. Never crashes; every
// listed key is one the key parser accepts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> reply(data, size);
  auto keys = ssh::parseAgentIdentities(reply);
  if (keys) {
    for (const auto& id : *keys) {
      if (!ssh::parsePublicKey(id.key.blob())) __builtin_trap();
    }
  }
  auto sig = ssh::parseAgentSignature(reply);
  if (sig && sig->size() + 5 > size) __builtin_trap();
  return 0;
}
