#pragma once
// The SQLite side of the SQL layer. Every write and every transaction runs
// on one writer connection, leased to one statement or transaction at a
// time; callers wait their turn in arrival order. With write-ahead logging,
// a query outside a transaction that changes nothing runs instead on one of
// a few read-only connections, opened on first need: it sees every write
// committed before it began, and neither waits for the writer nor holds it
// up. A caller's context ends its wait for a connection; a statement still
// running when its context ends is interrupted.
//
// A thread that holds a transaction runs its reads on the transaction: a
// statement on the handle itself fails at once, since it would either wait
// for ever or miss the transaction's own writes.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "db/database.h"
#include "log/logger.h"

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
  // Read-only connections beside the writer; 0 runs every statement on the
  // writer. Unused without write-ahead logging (an in-memory database, or
  // wal off), where only the writer's own connection sees its data safely.
  std::size_t read_connections = 8;
  // Where a failed statement's own words go (db/store_error.h); none drops them.
  std::shared_ptr<log::Logger> logger;
};

// Opens (creating when missing, never creating its folder) the file at
// `path`, switches foreign keys on and checks the connection, all within
// `ctx`. Errors: "sqlite database path cannot be empty", "failed to enable
// foreign keys: <cause>" (also when the file cannot be opened), "failed to
// set journal mode: <cause>", "failed to ping database: <cause>". Readers
// open later, when a read finds none idle; a reader that cannot open leaves
// reads to the writer.
Result<std::unique_ptr<Database>> open_sqlite(const std::string& path, const ContextPtr& ctx,
                                              const SqliteOptions& options = {});

}  // namespace orbana::db
