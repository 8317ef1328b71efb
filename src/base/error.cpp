/*
 * Turns error kinds into text and prefixes errors with the step that failed.
 */
#include "base/error.h"

namespace orbana {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Internal: return "internal";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Deadline: return "deadline exceeded";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "internal";
}

Error wrap(std::string_view step, const Error& cause) {
  std::string text;
  text.reserve(step.size() + 2 + cause.message().size());
  text.append(step).append(": ").append(cause.message());
  return Error(cause.kind(), std::move(text), cause.code());
}

}  // namespace orbana
