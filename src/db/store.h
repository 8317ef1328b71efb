#pragma once
// Opening the server's database, and the storage conventions every
// repository follows: ids, JSON columns, paging, the ways a missing row is
// reported, and the millisecond clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "config/config.h"
#include "db/database.h"
#include "log/logger.h"

namespace orbana::db {

// Opens the database the configuration names: type "sqlite" (the file at
// `path`) or "mysql" (the `mysql` keys), compared exactly; any other type
// fails with "unsupported database type: <type>". Opening and the first
// checks share one deadline of 5 seconds. A statement's failure answers
// with a short text of ours and its own words go to `logger`
// (db/store_error.h).
Result<std::unique_ptr<Database>> new_db(const config::DatabaseConfig& cfg,
                                         std::shared_ptr<log::Logger> logger = nullptr);
Result<std::unique_ptr<Database>> new_db(const config::Config& cfg, std::shared_ptr<log::Logger> logger = nullptr);

// What every repository holds: the shared handle and the configured
// database type ("sqlite" or "mysql").
struct BaseRepository {
  Database& db;
  std::string db_type;
};

// ---- ids -----------------------------------------------------------------

// The text of an optional reference: NULL when absent.
inline std::optional<std::string> id_or_null(const std::optional<Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// Stored ids are read without checking: a NULL or a text that is not an id
// reads as the nil id.
Uuid read_id(std::string_view text);
inline Uuid read_optional_id(const std::optional<std::string>& text) { return text ? read_id(*text) : Uuid::nil(); }

// ---- JSON columns ----------------------------------------------------------

// A raw JSON field, written exactly as held, with the binary storage class;
// NULL when absent. The view borrows from `raw`.
inline std::optional<Blob> raw_json(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return Blob{*raw};
}

// A list or map the repository encodes itself; bind the result as a Blob.
// Absent encodes as "null"; a value that cannot be encoded gives no text,
// which is written as NULL.
template <class T>
std::optional<std::string> encode_json_column(const T& value) {
  try {
    return dump_json(Json(value));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}
template <class T>
std::optional<std::string> encode_json_column(const std::optional<T>& value) {
  if (!value) return std::string("null");
  return encode_json_column(*value);
}

// Decodes a stored list or map, text or bytes. NULL, empty or undecodable
// content leaves `out` empty and is not reported.
template <class T>
void decode_json_column(const std::optional<std::string>& stored, T& out) {
  out = T{};
  if (!stored || stored->empty()) return;
  auto j = parse_json(*stored);
  if (!j) return;
  try {
    out = j->template get<T>();
  } catch (const nlohmann::json::exception&) {
    out = T{};
  }
}
template <class T>
void decode_json_column(const std::optional<std::string>& stored, std::optional<T>& out) {
  out.reset();
  if (!stored || stored->empty()) return;
  auto j = parse_json(*stored);
  if (!j || j->is_null()) return;
  try {
    out = j->template get<T>();
  } catch (const nlohmann::json::exception&) {
    out.reset();
  }
}

// ---- paging --------------------------------------------------------------

inline constexpr std::int64_t kDefaultPageSize = 20;
inline constexpr std::int64_t kMaxPageSize = 100;

struct Page {
  std::int64_t page = 1;
  std::int64_t size = kDefaultPageSize;
  std::int64_t limit() const { return size; }
  std::int64_t offset() const { return (page - 1) * size; }
};

// A page of 0 or less is the first; a size of 0 or less is 20, above 100 is 100.
Page clamp_page(std::int64_t page, std::int64_t size);

// "%" + text + "%" for LIKE; "%" and "_" in the text stay wildcards.
std::string like_pattern(std::string_view search);

// ---- missing rows ----------------------------------------------------------

// The not-found text style: a missing row gives "<not_found_text>: sql: no
// rows in result set" (for example "command not found"), any other failure
// "<failed_text>: <cause>" (for example "failed to find command"). The
// wrapped-cause style is plain wrap(failed_text, err).
Error not_found_or_failed(const Error& err, std::string_view not_found_text, std::string_view failed_text);

// The empty-result style: a missing row is no record and no error.
template <class T>
Result<std::optional<T>> none_if_no_rows(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (is_no_rows(r.error())) return std::optional<T>();
  return tl::unexpected(r.error());
}

// ---- clock -----------------------------------------------------------------

// The current time in milliseconds since 1970-01-01 UTC.
std::int64_t now_millis(const Clock& clock = Clock::system());

}  // namespace orbana::db
