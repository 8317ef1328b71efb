#pragma once
// The widths of the schema's bounded text columns, as the migrations declare
// them (VARCHAR(n), counted in characters), checked before a statement runs
// so that both stores refuse an over-long value alike: MySQL would refuse it
// with its driver's text, SQLite would store it whole.
//
//   auto s = check_widths("UPDATE projects SET name = ? WHERE id = ?", args);
//   // Invalid "name is too long: at most 255 characters" for a longer name
//
// Reads the statement forms the repositories write: "INSERT INTO t (c, ...)
// VALUES (...)[, (...)]" and "UPDATE t SET c = ?, ... WHERE ...". Only a
// value that is a bare "?" is paired with its column; other statements,
// tables and columns pass unchecked. Stateless and thread-safe.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "db/value.h"

namespace orbana::db {

// The width of `table`.`column`, when the schema bounds it.
std::optional<std::size_t> column_width(std::string_view table, std::string_view column);

// Invalid "<column> is too long: at most <n> characters" for the first text
// bind that is wider than its column.
Status check_widths(std::string_view sql, std::span<const Arg> args);

// An error from check_widths, however often wrapped since.
bool is_too_long(const Error& e);

}  // namespace orbana::db
