// Error values and the result type every operation returns.
//
// An Error carries one line of text: one of the program's fixed messages, or the platform's
// own text for a socket or file failure. No exception crosses a module boundary; operations
// return Result<T> (a value or an Error) or Status (success or an Error).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

// Success, or the error that stopped the operation.
using Status = std::expected<void, Error>;

// An error that may be absent, as recorded for later display.
using MaybeError = std::optional<Error>;

// Shorthand for returning a failure: `return Fail("text");`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace base
