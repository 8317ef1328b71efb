#pragma once
// The SQLite side of the SQL layer: one connection for the whole process,
// leased to one statement or transaction at a time. Callers wait their turn
// in arrival order; a caller's context ends its wait. A statement still
// running when its context ends is interrupted.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "db/database.h"

namespace orbana::db {

struct SqliteOptions {
  // How long a statement waits for a lock held by another process (the
  // sqlite3 shell, a migration run) before failing as busy.
  std::chrono::milliseconds busy_timeout{5000};
  // Write-ahead logging: commits without rewriting the main file, and
  // readers in other processes do not block the server's writes.
  bool wal = true;
  // Prepared statements kept per connection, by SQL text.
  std::size_t statement_cache = 128;
};

// Opens (creating when missing, never creating its folder) the file at
// `path`, switches foreign keys on and checks the connection, all within
// `ctx`. Errors: "sqlite database path cannot be empty", "failed to enable
// foreign keys: <cause>" (also when the file cannot be opened), "failed to
// set journal mode: <cause>", "failed to ping database: <cause>".
Result<std::unique_ptr<Database>> open_sqlite(const std::string& path, const ContextPtr& ctx,
                                              const SqliteOptions& options = {});

}  // namespace orbana::db
