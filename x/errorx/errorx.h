// Package errorx: the one error type of the system.
//
// An Error is an immutable value: a message and an optional wrapped cause. Errors are cheap to
// copy (one shared pointer). A sentinel is an Error made once with Sentinel() and compared by
// identity: Is(err, ErrFoo) is true when err is ErrFoo or wraps it at any depth, whatever the
// texts say. A default-constructed Error means "no error"; functions that can fail return
// Result<T>, an expected-style value.
//
// Everything here is safe to use from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace errorx {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }

  // The full text: this error's message followed by its causes, as composed by Wrap.
  [[nodiscard]] const std::string& Message() const;

  // The directly wrapped cause, or no error.
  [[nodiscard]] Error Unwrap() const;

  // True when both are the very same error value (identity, not text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error New(std::string message);
  friend Error Sentinel(std::string message);
  friend Error Wrap(std::string_view format, Error cause);
  friend Error WrapAs(Error outer, Error cause);
  friend const void* Identity(const Error& err);
};

// A new error with the given text and no cause.
[[nodiscard]] Error New(std::string message);

// A sentinel: create once (as a namespace-scope constant or a function-local static) and
// compare with Is. New and Sentinel differ only in intent.
[[nodiscard]] Error Sentinel(std::string message);

// Wraps cause with a message. When format holds "%w", the cause's text replaces it
// ("error parsing version number, %w"); otherwise the text is format + ": " + cause's text
// ("error opening database" -> "error opening database: <cause>"). A no-error cause gives
// New(format) with any "%w" left out.
[[nodiscard]] Error Wrap(std::string_view format, Error cause);

// An error that is `outer` itself for Is (it has outer's identity) and also wraps cause;
// its text is outer's text + ": " + cause's text. Used where a sentinel must carry detail.
[[nodiscard]] Error WrapAs(Error outer, Error cause);

// True when err is target or wraps it at any depth. Is(anything, Error{}) is false.
[[nodiscard]] bool Is(const Error& err, const Error& target);

// The identity that Is compares; exposed for hashing and diagnostics.
[[nodiscard]] const void* Identity(const Error& err);

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
[[nodiscard]] inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace errorx

// Returns the error of a Result-valued expression from the enclosing function, which must
// itself return a Result or an Error-compatible unexpected.
#define ERRORX_TRY(expr)                                      \
  do {                                                        \
    auto errorx_try_result_ = (expr);                         \
    if (!errorx_try_result_) {                                \
      return ::errorx::Fail(std::move(errorx_try_result_).error()); \
    }                                                         \
  } while (false)
