#include "repo/readable_rows.h"

#include <string>

#include "log/logger.h"

namespace orbana::repo::detail {

void log_unreadable_row(const db::Database& db, std::string_view table, const db::Row& row, const Error& why) {
  log::Logger* logger = db.logger();
  if (logger == nullptr) return;
  std::string id;
  if (row.size() == 0 || !row.read(0, id)) id.clear();
  logger->warn("Unreadable row skipped", {log::str("table", table), log::str("id", id), log::err(why)});
}

}  // namespace orbana::repo::detail
