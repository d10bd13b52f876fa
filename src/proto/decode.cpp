// The decoding half of the codec: reply records from JSON. Boost.JSON checks the syntax and
// builds a document; the walk below maps members to fields and checks every value's type.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/text.h"
#include "proto/codec.h"
#include "proto/rfc3339.h"
#include "proto/wiping_resource.h"

namespace proto {

namespace {

namespace json = boost::json;
using base::Error;

// Where a value sits in the reply, kept as a chain on the stack and only turned into text for
// an error message ("sessions[1].connected_at").
struct Path {
  enum Kind { kRoot, kMember, kIndex };
  const Path* parent = nullptr;
  Kind kind = kRoot;
  std::string_view name;
  size_t index = 0;

  std::string text() const {
    if (kind == kRoot) return "top-level value";
    std::string prefix = parent && parent->kind != kRoot ? parent->text() : std::string();
    if (kind == kIndex) return fmt::format("{}[{}]", prefix, index);
    return prefix.empty() ? std::string(name) : fmt::format("{}.{}", prefix, name);
  }
};

std::string_view describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a flag";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "a list";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

Error fault(const Path& p, std::string_view what) {
  return Error::New(fmt::format("json: {}: {}", p.text(), what));
}

Error wrongType(const Path& p, std::string_view want, const json::value& got) {
  return fault(p, fmt::format("want {}, got {}", want, describe(got)));
}

// Member names are matched regardless of case the way the relay's own decoder folds them:
// ASCII letters in either case, plus the Kelvin sign for k and the long s for s, which fold
// onto those letters. The field names are ASCII lower case, digits and "_".
bool foldEquals(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    char32_t c;
    auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      c = (b >= 'A' && b <= 'Z') ? char32_t(b - 'A' + 'a') : char32_t(b);
      ++i;
    } else {
      base::Rune r = base::decodeRune(key, i);
      if (!r.valid) return false;
      c = r.cp == 0x212A ? U'k' : r.cp == 0x017F ? U's' : r.cp;
      i += r.len;
    }
    if (c != static_cast<unsigned char>(name[j])) return false;
    ++j;
  }
  return i == key.size() && j == name.size();
}

// The member for field `name`: the exact match if there is one, else the last member whose
// name matches regardless of case.
const json::value* findMember(const json::object& o, std::string_view name) {
  if (const json::value* v = o.if_contains(name)) return v;
  const json::value* found = nullptr;
  for (const auto& kv : o) {
    if (foldEquals(kv.key(), name)) found = &kv.value();
  }
  return found;
}

// Every record lists its fields once, in protocol order.
template <class F>
void eachField(SessionInfo& r, F&& f) {
  f("code", r.code);
  f("hostname", r.hostname);
  f("os", r.os);
  f("arch", r.arch);
  f("user", r.user);
  f("elevated", r.elevated);
  f("agent_version", r.agentVersion);
  f("remote_addr", r.remoteAddr);
  f("connected_at", r.connectedAt);
  f("busy", r.busy);
}

template <class F>
void eachField(InviteInfo& r, F&& f) {
  f("code", r.code);
  f("note", r.note);
  f("created_by", r.createdBy);
  f("created", r.created);
  f("expires", r.expires);
  f("max_uses", r.maxUses);
  f("used", r.used);
  f("admitted", r.admitted);
  f("connected", r.connected);
}

template <class F>
void eachField(ListReply& r, F&& f) {
  f("sessions", r.sessions);
}

template <class F>
void eachField(InvitesReply& r, F&& f) {
  f("invites", r.invites);
}

template <class F>
void eachField(InviteReply& r, F&& f) {
  f("code", r.code);
  f("expires", r.expires);
  f("uses", r.uses);
  f("windows", r.windows);
  f("linux", r.linux);
}

template <class F>
void eachField(RevokeReply& r, F&& f) {
  f("disconnected", r.disconnected);
}

template <class F>
void eachField(ResumeReply& r, F&& f) {
  f("token", r.token);
}

// Field decoders; the value is never null here (null leaves a field as it is).
Error decodeValue(const json::value& v, std::string& out, const Path& p);
Error decodeValue(const json::value& v, int64_t& out, const Path& p);
Error decodeValue(const json::value& v, bool& out, const Path& p);
Error decodeValue(const json::value& v, Time& out, const Path& p);
template <class E>
Error decodeValue(const json::value& v, std::vector<E>& out, const Path& p);
template <class R>
Error decodeObject(const json::object& o, R& out, const Path& p);

Error decodeValue(const json::value& v, std::string& out, const Path& p) {
  const json::string* s = v.if_string();
  if (!s) return wrongType(p, "a string", v);
  out.assign(s->data(), s->size());
  return {};
}

Error decodeValue(const json::value& v, int64_t& out, const Path& p) {
  switch (v.kind()) {
    case json::kind::int64:
      out = v.get_int64();
      return {};
    case json::kind::uint64:
      return fault(p, fmt::format("want an integer, got {}, out of 64-bit range", v.get_uint64()));
    case json::kind::double_: {
      // Integer literals that fit arrive as int64; a double is either written with a fraction
      // or exponent or too large for 64 bits.
      double d = v.get_double();
      if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) {
        return fault(p, "want an integer, got a number out of 64-bit range");
      }
      return fault(
          p, fmt::format("want an integer, got a number with a fraction or exponent ({})", d));
    }
    default:
      return wrongType(p, "an integer", v);
  }
}

Error decodeValue(const json::value& v, bool& out, const Path& p) {
  if (!v.is_bool()) return wrongType(p, "a flag (true or false)", v);
  out = v.get_bool();
  return {};
}

Error decodeValue(const json::value& v, Time& out, const Path& p) {
  const json::string* s = v.if_string();
  if (!s) return wrongType(p, "an RFC 3339 time string", v);
  base::Result<Time> t = parseTime(std::string_view(s->data(), s->size()));
  if (!t) return fault(p, t.error().message());
  out = *t;
  return {};
}

template <class E>
Error decodeValue(const json::value& v, std::vector<E>& out, const Path& p) {
  const json::array* a = v.if_array();
  if (!a) return wrongType(p, "a list", v);
  out.clear();
  out.reserve(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    const json::value& ev = (*a)[i];
    Path ep{&p, Path::kIndex, {}, i};
    E e{};
    if (!ev.is_null()) {
      const json::object* o = ev.if_object();
      if (!o) return wrongType(ep, "an object", ev);
      if (Error err = decodeObject(*o, e, ep)) return err;
    }
    out.push_back(std::move(e));
  }
  return {};
}

template <class R>
Error decodeObject(const json::object& o, R& out, const Path& p) {
  Error err;
  eachField(out, [&](std::string_view name, auto& field) {
    if (err) return;
    const json::value* v = findMember(o, name);
    if (!v || v->is_null()) return;
    err = decodeValue(*v, field, Path{&p, Path::kMember, name, 0});
  });
  return err;
}

// A syntax fault with its offset and the text from there on, so that the relay's bug can be
// found in a capture.
Error syntaxFault(std::string_view data, size_t offset, const boost::system::error_code& ec) {
  if (ec == json::error::incomplete || offset >= data.size()) {
    return Error::New("unexpected end of JSON input");
  }
  std::string near = base::quote(data.substr(offset, 16));
  std::string_view what;
  if (ec == json::error::extra_data) {
    what = "data after the top-level value";
  } else if (ec == json::error::too_deep) {
    return Error::New(
        fmt::format("nesting deeper than {} levels at offset {}", kMaxJsonDepth, offset));
  } else if (ec == json::error::exponent_overflow) {
    what = "number exponent out of range";
  } else if (ec == json::error::illegal_leading_surrogate ||
             ec == json::error::illegal_trailing_surrogate) {
    what = "invalid surrogate escape";
  } else {
    what = "syntax error";
  }
  return Error::New(fmt::format("{} at offset {} near {}", what, offset, near));
}

template <class R>
Error decodeTop(std::string_view data, R& out) {
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  // Texts from agents may hold bytes that are not UTF-8; they are kept and cleaned for display.
  opts.allow_invalid_utf8 = true;
  // The parser's working copies and the document come from one arena whose blocks are wiped
  // when it goes: a reply may carry a secret.
  WipingResource wiping;
  json::monotonic_resource mr(1024, json::storage_ptr(&wiping));
  json::parser parser(json::storage_ptr(&mr), opts);
  parser.reset(json::storage_ptr(&mr));
  boost::system::error_code ec;
  size_t used = parser.write(data.data(), data.size(), ec);
  if (ec) return syntaxFault(data, used, ec);
  json::value doc = parser.release();
  if (doc.is_null()) return {};
  const json::object* o = doc.if_object();
  if (!o) return wrongType(Path{}, "an object", doc);
  return decodeObject(*o, out, Path{});
}

template <class R>
Error unmarshal(std::string_view data, R& out, std::string_view typeName) {
  out = R{};
  Error cause;
  try {
    cause = decodeTop(data, out);
  } catch (const std::exception& e) {
    // Only allocation failures can get here (the parser reports bad input by error code).
    cause = Error::New(fmt::format("reply too large to decode: {}", e.what()));
  }
  if (!cause) return {};
  out = R{};
  return Error::Wrap(fmt::format("proto: decode {}: {}", typeName, cause.message()), cause);
}

}  // namespace

Error Unmarshal(std::string_view data, ListReply& out) {
  return unmarshal(data, out, "*proto.ListReply");
}

Error Unmarshal(std::string_view data, InvitesReply& out) {
  return unmarshal(data, out, "*proto.InvitesReply");
}

Error Unmarshal(std::string_view data, InviteReply& out) {
  return unmarshal(data, out, "*proto.InviteReply");
}

Error Unmarshal(std::string_view data, RevokeReply& out) {
  return unmarshal(data, out, "*proto.RevokeReply");
}

Error Unmarshal(std::string_view data, ResumeReply& out) {
  return unmarshal(data, out, "*proto.ResumeReply");
}

}  // namespace proto
