#pragma once
// The error value every operation returns instead of throwing.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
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

// A finer kind a module gives some of its own errors (a task no longer
// pending, a preview limit), so that callers ask for it by code and never
// by the message's words. Declare each once, as an object of its own:
//
//   inline constexpr ErrorCode kNotPending{"not pending"};
//   return fail(ErrorKind::Conflict, kNotPending, "task is not in pending state");
//   if (e.has_code(kNotPending)) ...
//
// Codes compare by identity, and wrapping keeps them.
struct ErrorCode {
  std::string_view name;
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message, const ErrorCode* code = nullptr)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  // None for an error without a finer kind.
  const ErrorCode* code() const { return code_; }
  bool has_code(const ErrorCode& code) const { return code_ == &code; }
  const std::string& message() const { return message_; }

 private:
  ErrorKind kind_ = ErrorKind::Internal;
  const ErrorCode* code_ = nullptr;
  std::string message_;
};

// What an operation gives back: a value (nothing, for a Status) or the Error
// that stopped it. Must be used: dropping one on the floor does not compile
// (-Werror=unused-result); a caller that means to lose an error says why
// through ignore_error. Otherwise it is a tl::expected in every way. A
// program with an error type of its own (the installer) names it as E.
template <typename T, typename E = Error>
class [[nodiscard]] Result : public tl::expected<T, E> {
  using Base = tl::expected<T, E>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // tl's and_then insists that the continuation return a tl::expected
  // itself; this one also takes one that returns a Result, whose type it
  // then keeps.
  template <typename F>
  auto and_then(F&& f) & { return then(*this, std::forward<F>(f)); }
  template <typename F>
  auto and_then(F&& f) const& { return then(*this, std::forward<F>(f)); }
  template <typename F>
  auto and_then(F&& f) && { return then(std::move(*this), std::forward<F>(f)); }

 private:
  template <typename Self, typename F>
  static auto then(Self&& self, F&& f) {
    if constexpr (std::is_void_v<T>) {
      using Next = std::invoke_result_t<F>;
      if (!self) return Next(tl::unexpect, std::forward<Self>(self).error());
      return std::invoke(std::forward<F>(f));
    } else {
      using Next = std::invoke_result_t<F, decltype(*std::forward<Self>(self))>;
      if (!self) return Next(tl::unexpect, std::forward<Self>(self).error());
      return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    }
  }
};
using Status = Result<void>;

// Drops an error on purpose, where losing it is right: best-effort cleanup
// on a path that has already failed, or a step whose failure changes
// nothing. `why` is for the reader; nothing is logged.
template <typename T, typename E>
void ignore_error(const Result<T, E>& /*result*/, std::string_view /*why*/) {}

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(std::string message) {
  return fail(ErrorKind::Internal, std::move(message));
}
inline tl::unexpected<Error> fail(ErrorKind kind, const ErrorCode& code, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message), &code));
}

// "step: cause", keeping the cause's kind and code, so callers can still ask
// what went wrong after any number of wrappings.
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
