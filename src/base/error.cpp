/*
 * Errors are immutable nodes linked into chains, so copying one copies a pointer and wrapping
 * shares the cause's node. The node's address is the identity: two errors with equal text still
 * differ, and is() and sysCode() search by walking from the outermost error through its causes.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, 0, {}}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, 0, {}}));
}

Error Error::Sys(int code) { return SysText(code, std::generic_category().message(code)); }

Error Error::SysText(int code, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code, {}}));
}

Error Error::Path(std::string_view op, std::string_view path, int code) {
  Error cause = Sys(code);
  std::string message;
  // The 3 covers the space after `op` and the ": " before the system text.
  message.reserve(op.size() + path.size() + cause.message().size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(cause.message());
  return Wrap(std::move(message), cause);
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

int Error::code() const { return node_ ? node_->code : 0; }

bool is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.cause()) {
    if (e == target) return true;
  }
  // The loop never visits an empty error, so two empty ones are matched here.
  return !err && !target;
}

int sysCode(const Error& err) {
  // The outermost nonzero code wins; an error from Path has code 0 itself and yields the errno of
  // its cause.
  for (Error e = err; e; e = e.cause()) {
    if (e.code() != 0) return e.code();
  }
  return 0;
}

bool isNotFound(const Error& err) { return sysCode(err) == ENOENT; }

std::string errorText(const Error& err) { return err ? err.message() : std::string("<nil>"); }

}  // namespace base
