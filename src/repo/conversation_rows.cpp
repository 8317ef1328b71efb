/*
 * Converts JSON and time columns leniently: a value that cannot be used becomes an empty optional,
 * not an error that would end the row's read.
 */
#include "repo/conversation_rows.h"

namespace orbana::repo::detail {

std::optional<Json> decode_object(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  auto j = parse_json(*stored);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

std::optional<std::string> encode_object(const Json& obj) {
  try {
    return dump_json(obj);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Status LenientTimeText::scan(const db::Value& v) {
  // Cleared first, so a scanner reused across rows does not keep the last row's time when this
  // value is NULL.
  time.reset();
  switch (v.type()) {
    case db::Value::Type::Time:
      if (!db::is_zero_time(v.as_time())) time = v.as_time();
      break;
    case db::Value::Type::Text:
    case db::Value::Type::Blob:
      if (auto t = db::parse_sqlite_time(v.as_bytes()); !db::is_zero_time(t)) time = t;
      break;
    default:
      break;
  }
  return {};
}

}  // namespace orbana::repo::detail
