// JSON encoding of the relay records: compact objects with members in a fixed order for the
// requests the master sends, and a lenient but type-checked reader for the replies it gets.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/records.h"

namespace proto {

// Compact JSON, members in protocol order; `note`, `uses` (InviteRequest) and `reconnect`
// (ConnectRequest) are left out when empty. Request records hold only texts, integers and
// flags, and every text encodes (bytes that are not UTF-8 become U+FFFD), so these cannot fail.
std::string Marshal(const ListRequest& r);
std::string Marshal(const InvitesRequest& r);
std::string Marshal(const ResumeRequest& r);
std::string Marshal(const RevokeRequest& r);
std::string Marshal(const InviteRequest& r);
std::string Marshal(const ConnectRequest& r);

// Stops the program with "proto: marshal <typeName>: <cause>" on standard error (one write).
// Encoding a request record is total, so this is only reachable through a programming error,
// such as a future record member of a type that has no JSON form.
[[noreturn]] void marshalFailure(std::string_view typeName, std::string_view cause);

// Decodes one JSON object into `out`, which starts empty: missing or null members leave their
// fields empty, unknown members are skipped, and a member name matches a field exactly or else
// regardless of case (an exact match takes precedence). A top-level null leaves `out` empty and
// succeeds. On failure `out` is empty and the error reads "proto: decode *proto.ListReply: "
// (etc.) followed by the reader's description, which is the error's wrapped cause.
base::Error Unmarshal(std::string_view data, ListReply& out);
base::Error Unmarshal(std::string_view data, InvitesReply& out);
base::Error Unmarshal(std::string_view data, InviteReply& out);
base::Error Unmarshal(std::string_view data, RevokeReply& out);
base::Error Unmarshal(std::string_view data, ResumeReply& out);

// Nesting limit of the reader: far above what any reply needs, low enough that hostile input
// cannot exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 64;

}  // namespace proto
