#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tovalo {

// The one error type of the program: it carries only its message. Operations
// return Result<T>; a chain of steps passes the first error on unchanged.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error, for operations without a value.
using Status = std::expected<void, Error>;

// `return Fail("text");` from any function returning Result<T> or Status.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tovalo
