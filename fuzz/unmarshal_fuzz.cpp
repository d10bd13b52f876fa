// Decodes arbitrary bytes as every reply record. A decode either succeeds or leaves the record
// empty with a "proto: decode" error whose cause is kept; nothing may crash. Texts that decode
// must also survive a round trip through jsonQuote when they are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "proto/codec.h"
#include "proto/json_text.h"
#include "proto/records.h"

namespace {

template <class R>
void check(std::string_view data) {
  R r;
  base::Error err = proto::Unmarshal(data, r);
  if (!err) return;
  if (!(r == R{}) || !err.cause() || err.message().rfind("proto: decode *proto.", 0) != 0) {
    std::abort();
  }
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::decodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check<proto::ListReply>(in);
  check<proto::InvitesReply>(in);
  check<proto::InviteReply>(in);
  check<proto::RevokeReply>(in);
  check<proto::ResumeReply>(in);

  // jsonQuote output always decodes, and for valid UTF-8 gives the same text back.
  proto::ResumeReply r;
  std::string doc = "{\"token\":" + proto::jsonQuote(in) + "}";
  if (proto::Unmarshal(doc, r)) std::abort();
  if (validUtf8(in) && r.token != in) std::abort();
  return 0;
}
