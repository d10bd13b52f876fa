// Error values in the style the whole program relies on: a message, an optional wrapped
// cause, and fixed errors recognised by identity anywhere in the chain.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  // The empty error: no error.
  Error() = default;

  // A new error with the given text and no cause. Every call makes a distinct identity, so a
  // fixed error is made once and kept (see `is`).
  static Error New(std::string message);
  // An error whose text is `message` (which normally already contains the cause's text, like
  // Go's %w) and whose cause stays reachable for `is` and `sysCode`.
  static Error Wrap(std::string message, Error cause);
  // Like Wrap, and the error also carries `detail`, a typed value that callers read back
  // with detail<T>() instead of parsing the text (Go's typed errors and errors.As).
  template <class T>
  static Error WithDetail(std::string message, Error cause, T detail) {
    return Error(std::make_shared<const Node>(
        Node{std::move(message), std::move(cause.node_), 0, std::any(std::move(detail))}));
  }
  // A platform error carrying errno `code`; its text is the system's description.
  static Error Sys(int code);
  // A platform error carrying errno `code` with a text of the caller's (for codes the C
  // library cannot describe, such as socket errors on Windows).
  static Error SysText(int code, std::string text);
  // "op path: <system text>", with the errno error as its cause (like Go's PathError).
  static Error Path(std::string_view op, std::string_view path, int code);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The message; empty for no error.
  const std::string& message() const;
  // The wrapped cause; the empty error when there is none.
  Error cause() const;
  // The errno of this error itself (0 when it is not a platform error).
  int code() const;
  // The detail of this error itself if it is a T (see WithDetail), else null.
  template <class T>
  const T* detail() const {
    return node_ ? std::any_cast<T>(&node_->detail) : nullptr;
  }

  // Identity: the same error value (or both empty).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int code = 0;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Whether `target` is `err` or any cause in its chain, by identity.
bool is(const Error& err, const Error& target);
// The first errno found along the chain, or 0.
int sysCode(const Error& err);
// Whether the chain holds the platform's not-found error.
bool isNotFound(const Error& err);
// Go's %v of an error: its message, or "<nil>" for none.
std::string errorText(const Error& err);

// A value or an error, never both. (std::expected is not available to every compiler we
// build with, so this small stand-in keeps the same shape.)
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; empty when there is a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
