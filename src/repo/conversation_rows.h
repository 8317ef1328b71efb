#pragma once
// Reading and writing helpers shared by the conversation repositories
// (projects to IM sessions). Not for use outside src/repo.

#include <optional>
#include <string>

#include "base/json.h"
#include "db/time_forms.h"
#include "db/value.h"

namespace orbana::repo::detail {

// An optional time column: set only when the reader found a time.
inline std::optional<db::Time> optional_time(const db::SQLiteTimeScanner& s) {
  if (!s.valid) return std::nullopt;
  return s.time;
}

// A stored JSON object (a map): NULL, empty text, the literal null, a
// document that is not an object, or undecodable text all read as absent.
std::optional<Json> decode_object(const std::optional<std::string>& stored);

// A map the repository encodes itself; an encoding failure gives no text
// (written as NULL).
std::optional<std::string> encode_object(const Json& obj);

// A time column stored as text that a reader parses itself, or handed back
// as a date-time by MySQL: NULL and text that matches no stored form are
// absent; numbers read as absent too.
struct LenientTimeText {
  std::optional<db::Time> time;
  Status scan(const db::Value& v);
};

}  // namespace orbana::repo::detail
