#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tovalo::core {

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
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace tovalo::core

// The error vocabulary is spoken by every layer, so it is named in the
// program's outer namespace as well.
namespace tovalo {
using core::Error;
using core::Fail;
using core::Result;
using core::Status;
}  // namespace tovalo

// Error propagation for functions that return Result<T> or Status.
//
//   TOVALO_RETURN_IF_ERROR(expr);        // expr is a Status
//   TOVALO_ASSIGN_OR_RETURN(auto body, extract());
//
// The first error is returned unchanged, as every chain of steps does.
#define TOVALO_CONCAT_INNER_(a, b) a##b
#define TOVALO_CONCAT_(a, b) TOVALO_CONCAT_INNER_(a, b)

#define TOVALO_RETURN_IF_ERROR(expr)                            \
  do {                                                          \
    if (auto tovalo_status_ = (expr); !tovalo_status_) {        \
      return ::tovalo::Fail(std::move(tovalo_status_).error()); \
    }                                                           \
  } while (false)

#define TOVALO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                       \
  if (!tmp) return ::tovalo::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define TOVALO_ASSIGN_OR_RETURN(lhs, expr) \
  TOVALO_ASSIGN_OR_RETURN_IMPL_(TOVALO_CONCAT_(tovalo_result_, __LINE__), lhs, expr)
