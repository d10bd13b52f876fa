// The encoding half of the codec: request records to compact JSON.
#include "proto/codec.h"

#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "base/console.h"
#include "proto/json_text.h"

namespace proto {

namespace {

// Writes one object member by member, in the order of the calls.
class ObjectWriter {
 public:
  ObjectWriter() { out_ = "{"; }

  ObjectWriter& integer(std::string_view name, int64_t v) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
  }
  ObjectWriter& text(std::string_view name, std::string_view v) {
    key(name);
    appendJsonQuoted(out_, v);
    return *this;
  }
  ObjectWriter& flag(std::string_view name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
    return *this;
  }
  // Moves the text out, so a writer is good for one object only.
  std::string finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    // The text starts as "{", so size 1 means no member has been written yet and no comma is due.
    if (out_.size() > 1) out_ += ',';
    appendJsonQuoted(out_, name);
    out_ += ':';
  }
  std::string out_;
};

}  // namespace

std::string Marshal(const ListRequest& r) {
  return ObjectWriter().integer("version", r.version).finish();
}

std::string Marshal(const InvitesRequest& r) {
  return ObjectWriter().integer("version", r.version).finish();
}

std::string Marshal(const ResumeRequest& r) {
  return ObjectWriter().integer("version", r.version).finish();
}

std::string Marshal(const RevokeRequest& r) {
  return ObjectWriter().integer("version", r.version).text("code", r.code).finish();
}

// With ttl 3600, an empty note and uses 0, only "version" and "ttl":3600 are written. A ttl of 0
// is still sent, unlike a uses of 0.
std::string Marshal(const InviteRequest& r) {
  ObjectWriter w;
  w.integer("version", r.version).integer("ttl", r.ttl);
  if (!r.note.empty()) w.text("note", r.note);
  if (r.uses != 0) w.integer("uses", r.uses);
  return w.finish();
}

// A first connection sends no "reconnect" member at all, rather than false.
std::string Marshal(const ConnectRequest& r) {
  ObjectWriter w;
  w.integer("version", r.version).text("code", r.code);
  if (r.reconnect) w.flag("reconnect", true);
  return w.finish();
}

// Builds the whole message before writing, so it goes out in one call, and then aborts: the caller
// never gets control back and needs no error path.
void marshalFailure(std::string_view typeName, std::string_view cause) {
  base::writeStderr(fmt::format("proto: marshal {}: {}\n", typeName, cause));
  std::abort();
}

}  // namespace proto
