/*
 * Turns JSON text into record structs and record structs into JSON text. Reading goes through
 * Boost.JSON: parseObject yields the object, checkVersion guards the master's requests, and the
 * get helpers fill one field each, leaving it as it was when the member is missing or null.
 * Writing appends to a string by hand, so members come out in the order of the calls, and the
 * helpers place the commas by looking at the last character written. The decoders check types, not
 * meaning; ranges and codes are judged later by the Relay.
 */
#include "records_json.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "proto/json_text.h"
#include "proto/rfc3339.h"

namespace relay {

namespace json = boost::json;

namespace {

// Uses the parse overload that reports through an error code, so malformed input from a peer gives
// an error value and not an exception. Valid JSON that is not an object, such as [1], is refused
// as well.
base::Result<json::object> parseObject(std::string_view data) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(data.data(), data.size()), ec);
  if (ec) return base::Error::New(fmt::format("bad JSON: {}", ec.message()));
  if (!v.is_object()) return base::Error::New("bad JSON: not an object");
  return std::move(v.as_object());
}

// Reads the optional member `name` into `out`; a member of another type is an error.
base::Error getString(const json::object& o, std::string_view name, std::string& out) {
  auto it = o.find(json::string_view(name.data(), name.size()));
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return base::Error::New(fmt::format("{}: not a string", name));
  out = std::string(it->value().as_string());
  return {};
}

// Accepts only numbers that Boost.JSON holds as integers; 1.0 or 1e3 parses as a double and is
// refused like a string.
base::Error getInt(const json::object& o, std::string_view name, int64_t& out) {
  auto it = o.find(json::string_view(name.data(), name.size()));
  if (it == o.end() || it->value().is_null()) return {};
  if (it->value().is_int64()) {
    out = it->value().as_int64();
    return {};
  }
  // The parser gives int64 to each integer that fits and uint64 to larger ones, so
  // 9223372036854775808, one above INT64_MAX, arrives here, fails the range test and falls through
  // to the error.
  if (it->value().is_uint64() && it->value().as_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(it->value().as_uint64());
    return {};
  }
  return base::Error::New(fmt::format("{}: not an integer", name));
}

base::Error getBool(const json::object& o, std::string_view name, bool& out) {
  auto it = o.find(json::string_view(name.data(), name.size()));
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_bool()) return base::Error::New(fmt::format("{}: not a flag", name));
  out = it->value().as_bool();
  return {};
}

// A missing or null version leaves the 0 in place and is refused as "unsupported version 0", so
// the member is in effect required.
base::Error checkVersion(const json::object& o) {
  int64_t version = 0;
  if (base::Error err = getInt(o, "version", version)) return err;
  if (version != proto::kProtocolVersion) {
    return base::Error::New(fmt::format("unsupported version {}", version));
  }
  return {};
}

// Writes the comma before a member, not after it: right after an opening brace none is due,
// anywhere else one is. So "{" becomes {"code": and, after its value, the next call adds
// ,"expires": to it. The text must not be empty, since back() needs a character.
void member(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  proto::appendJsonQuoted(out, name);
  out += ':';
}

void text(std::string& out, std::string_view name, std::string_view value) {
  member(out, name);
  proto::appendJsonQuoted(out, value);
}

void number(std::string& out, std::string_view name, int64_t value) {
  member(out, name);
  out += std::to_string(value);
}

void flag(std::string& out, std::string_view name, bool value) {
  member(out, name);
  out += value ? "true" : "false";
}

void time(std::string& out, std::string_view name, const proto::Time& t) {
  text(out, name, proto::formatTime(t));
}

}  // namespace

base::Error decodeVersionOnly(std::string_view data) {
  auto o = parseObject(data);
  if (!o) return o.error();
  return checkVersion(*o);
}

base::Result<proto::InviteRequest> decodeInviteRequest(std::string_view data) {
  auto o = parseObject(data);
  if (!o) return o.error();
  proto::InviteRequest r;
  // The version is checked before the other members, so a record of another version is reported as
  // such and not as a type error in some field.
  if (base::Error err = checkVersion(*o)) return err;
  if (base::Error err = getInt(*o, "ttl", r.ttl)) return err;
  if (base::Error err = getString(*o, "note", r.note)) return err;
  if (base::Error err = getInt(*o, "uses", r.uses)) return err;
  return r;
}

base::Result<proto::RevokeRequest> decodeRevokeRequest(std::string_view data) {
  auto o = parseObject(data);
  if (!o) return o.error();
  proto::RevokeRequest r;
  if (base::Error err = checkVersion(*o)) return err;
  if (base::Error err = getString(*o, "code", r.code)) return err;
  return r;
}

base::Result<proto::ConnectRequest> decodeConnectRequest(std::string_view data) {
  auto o = parseObject(data);
  if (!o) return o.error();
  proto::ConnectRequest r;
  if (base::Error err = checkVersion(*o)) return err;
  if (base::Error err = getString(*o, "code", r.code)) return err;
  // A request without this member keeps the default of the struct, so the caller need not tell a
  // missing flag from a null one.
  if (base::Error err = getBool(*o, "reconnect", r.reconnect)) return err;
  return r;
}

std::string encodeReply(const proto::ListReply& r) {
  std::string out = "{";
  member(out, "sessions");
  out += '[';
  // Array elements need their comma set here, since member only knows the one inside an object:
  // after each opening brace it starts afresh. With no sessions the result is {"sessions":[]}.
  for (size_t i = 0; i < r.sessions.size(); ++i) {
    const auto& s = r.sessions[i];
    if (i) out += ',';
    out += '{';
    text(out, "code", s.code);
    text(out, "hostname", s.hostname);
    text(out, "os", s.os);
    text(out, "arch", s.arch);
    text(out, "user", s.user);
    flag(out, "elevated", s.elevated);
    text(out, "agent_version", s.agentVersion);
    text(out, "remote_addr", s.remoteAddr);
    time(out, "connected_at", s.connectedAt);
    flag(out, "busy", s.busy);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string encodeReply(const proto::InvitesReply& r) {
  std::string out = "{";
  member(out, "invites");
  out += '[';
  for (size_t i = 0; i < r.invites.size(); ++i) {
    const auto& v = r.invites[i];
    if (i) out += ',';
    out += '{';
    text(out, "code", v.code);
    // An empty note is left out altogether, while the counters below are written even when they
    // are 0.
    if (!v.note.empty()) text(out, "note", v.note);
    text(out, "created_by", v.createdBy);
    time(out, "created", v.created);
    time(out, "expires", v.expires);
    // Can be -1, which Relay::addAgent treats as no limit.
    number(out, "max_uses", v.maxUses);
    number(out, "used", v.used);
    number(out, "admitted", v.admitted);
    number(out, "connected", v.connected);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string encodeReply(const proto::InviteReply& r) {
  std::string out = "{";
  text(out, "code", r.code);
  time(out, "expires", r.expires);
  number(out, "uses", r.uses);
  // The command lines are empty unless the relay was started with -invite-commands, and then both
  // members are missing from the reply.
  if (!r.windows.empty()) text(out, "windows", r.windows);
  if (!r.linux.empty()) text(out, "linux", r.linux);
  out += '}';
  return out;
}

// Gives for example {"disconnected":2}.
std::string encodeReply(const proto::RevokeReply& r) {
  std::string out = "{";
  number(out, "disconnected", r.disconnected);
  out += '}';
  return out;
}

std::string encodeReply(const proto::ResumeReply& r) {
  std::string out = "{";
  text(out, "token", r.token);
  out += '}';
  return out;
}

// The registration line has no version to check, and a missing member is no error here;
// Relay::addAgent then judges the code, the address and the invitation.
base::Result<testbed::AgentHello> decodeAgentHello(std::string_view line) {
  auto o = parseObject(line);
  if (!o) return o.error();
  testbed::AgentHello h;
  // Maps member names to the string fields of h, so a further text field takes one more entry. The
  // first member of a wrong type ends the decoding, and its name is in the error.
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"code", &h.code},
                             {"hostname", &h.hostname},
                             {"os", &h.os},
                             {"arch", &h.arch},
                             {"user", &h.user},
                             {"agent_version", &h.agentVersion},
                             {"addr", &h.addr},
                             {"invite", &h.invite}}) {
    if (base::Error err = getString(*o, name, *field)) return err;
  }
  if (base::Error err = getBool(*o, "elevated", h.elevated)) return err;
  return h;
}

}  // namespace relay
