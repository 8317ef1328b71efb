/*
 * Text building for the counts' condition, and the warning that read_readable issues before it
 * moves on to the next row.
 */
#include "repo/readable_rows.h"

#include <string>

#include "log/logger.h"

namespace orbana::repo::detail {

// Texts are quoted as they stand; `status` with a and b gives "status IN ('a', 'b')".
std::string written_values(std::string_view column, std::initializer_list<std::string_view> texts) {
  std::string out(column);
  out += " IN (";
  const char* separator = "";
  for (const auto text : texts) {
    out.append(separator).append("'").append(text).append("'");
    separator = ", ";
  }
  out += ")";
  return out;
}

void log_unreadable_row(const db::Database& db, std::string_view table, const db::Row& row, const Error& why) {
  log::Logger* logger = db.logger();
  if (logger == nullptr) return;
  std::string id;
  // A row without a readable first column is still logged, with an empty id.
  if (row.size() == 0 || !row.read(0, id)) id.clear();
  logger->warn("Unreadable row skipped", {log::str("table", table), log::str("id", id), log::err(why)});
}

}  // namespace orbana::repo::detail
