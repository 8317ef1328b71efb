#pragma once
// One open SQLite connection with its prepared-statement cache: the piece
// the SQLite handle leases out, both the writer and each read-only reader.
// Not thread-safe: one thread at a time uses it, the one holding its lease.
// Only cancellation reaches it from elsewhere: a statement still running
// when its context ends is interrupted. A statement that finds the file
// locked by another process waits for it up to the busy time-out, but
// never past its context's deadline and never once its context has ended:
// a request under one deadline waits at most that long in all, however
// many of its statements find the lock.
//
//   auto c = SqliteConnection::open(path, SQLITE_OPEN_READONLY, settings);
//   if (!c) return fail_wrap("failed to open reader", c.error());
//   auto rows = (*c)->query(ctx, "SELECT name FROM projects WHERE id = ?", args, max_rows);

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "db/database.h"
#include "log/logger.h"
#include "db/statement_cache.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orbana::db {

struct SqliteConnectionSettings {
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache = 128;
  // Where a failed statement's own words go (db/store_error.h); none drops them.
  std::shared_ptr<log::Logger> logger;
};

// SQLite's text for `rc` (the connection's message when there is one), with
// the error kind: constraints other than a trigger's refusal are Conflict; busy, locked, full, read-only,
// cannot-open and I/O failures Unavailable; the rest Internal. Opening a
// file reports it as it stands; a statement's failure reaches its caller
// through db/store_error.h.
Error sqlite_error(sqlite3* db, int rc);

class SqliteConnection {
 public:
  // Takes over a handle sqlite3_open_v2 gave; sets extended result codes
  // and the busy time-out.
  SqliteConnection(sqlite3* adopted, const SqliteConnectionSettings& settings);
  // Opens `path` with the given sqlite3_open_v2 flags; fails with SQLite's
  // text when the file cannot be opened.
  static Result<std::unique_ptr<SqliteConnection>> open(const std::string& path, int flags,
                                                        const SqliteConnectionSettings& settings);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs every statement of `sql` in turn (arguments only for a single one).
  Result<ExecResult> exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args);
  // Reads at most max_rows rows of a single statement.
  Result<Rows> query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args, std::size_t max_rows);
  // As query, but runs only a statement that changes nothing and reads no
  // setting of the connection itself (PRAGMA): for anything else the answer
  // is nullopt and nothing ran, so the caller runs it on the writer.
  Result<std::optional<Rows>> query_if_read_only(const ContextPtr& ctx, std::string_view sql,
                                                 std::span<const Arg> args, std::size_t max_rows);

  bool in_transaction() const;

 private:
  // SQLite's busy handler: true (non-zero) to try again after a pause.
  static int on_busy(void* self, int attempts);
  // Points the busy handler at `ctx` for the statement under way.
  class BusyScope;

  struct Finalizer {
    void operator()(sqlite3_stmt* st) const;
  };

  Result<std::optional<Rows>> run_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                                        std::size_t max_rows, bool only_reads);
  // Prepares the first statement of `sql`; `rest` receives the text after
  // it. Only single statements are cached.
  Result<sqlite3_stmt*> prepare(std::string_view sql, bool& cached, std::string_view& rest);
  Status bind(sqlite3_stmt* st, std::span<const Arg> args);
  // A failure of `sql` on this connection, as db/store_error.h tells it.
  Error statement_error(int rc, std::string_view sql) const;
  Error step_error(const ContextPtr& ctx, int rc, std::string_view sql) const;

  sqlite3* db_;
  const std::chrono::milliseconds busy_timeout_;
  const Context* busy_ctx_ = nullptr;  // the statement under way's, while it runs
  std::chrono::steady_clock::time_point busy_since_{};
  int busy_pauses_ = 0;  // the statement under way's pauses for another's lock, told with its failure
  StatementCache<sqlite3_stmt*, Finalizer> cache_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace orbana::db
