#pragma once
// The error value every operation returns instead of throwing.

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace orbana {

enum class ErrorKind {
  Internal,
  NotFound,
  Invalid,
  Conflict,
  Unavailable,
  Cancelled,
  Deadline,
};

std::string_view to_string(ErrorKind kind);

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ErrorKind kind_ = ErrorKind::Internal;
  std::string message_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(std::string message) {
  return fail(ErrorKind::Internal, std::move(message));
}

// "step: cause", keeping the cause's kind, so callers can still ask what
// went wrong after any number of wrappings.
Error wrap(std::string_view step, const Error& cause);
inline tl::unexpected<Error> fail_wrap(std::string_view step, const Error& cause) {
  return tl::unexpected<Error>(wrap(step, cause));
}

inline bool is_not_found(const Error& e) { return e.kind() == ErrorKind::NotFound; }
inline bool is_invalid(const Error& e) { return e.kind() == ErrorKind::Invalid; }
inline bool is_conflict(const Error& e) { return e.kind() == ErrorKind::Conflict; }
inline bool is_cancelled(const Error& e) { return e.kind() == ErrorKind::Cancelled; }
inline bool is_deadline(const Error& e) { return e.kind() == ErrorKind::Deadline; }

}  // namespace orbana
