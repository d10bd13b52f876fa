// Short-code normalisation and relay-text cleaning on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "proto/shortcode.h"
#include "proto/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto code = proto::NormalizeCode(text);
  if (code.ok()) {
    // A normalised code is a fixed point.
    auto again = proto::NormalizeCode(*code);
    if (!again.ok() || *again != *code || code->size() != 9) __builtin_trap();
  }
  size_t limit = size ? data[0] % 40 : 0;
  std::string cleaned = proto::CleanText(text, limit);
  if (base::runeCount(cleaned) > limit) __builtin_trap();
  (void)base::quote(text);
  return 0;
}
