/*
 * Runs SQL text on one SQLite handle and turns its results and failures into the layer's own
 * types. A text goes through prepare(), which consults the statement cache, then bind(), then a
 * loop of sqlite3_step; exec() repeats this for each statement in the text, while both query forms
 * share run_query() and accept only one. While a call runs, the end of its context interrupts
 * SQLite and also stops on_busy() from waiting for a lock. The lock-wait state lives unguarded in
 * the connection, so only one call may use it at a time.
 */
#include "db/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <thread>
#include <vector>

#include "db/context_error.h"
#include "db/store_error.h"
#include "db/time_forms.h"

namespace orbana::db {

// The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067
// & 0xff is 19, SQLITE_CONSTRAINT. Codes not listed stay Internal. The message belongs to the
// handle's latest failure, so call this before anything else uses the handle; without a handle,
// the code's general text is used.
Error sqlite_error(sqlite3* db, int rc) {
  ErrorKind kind = ErrorKind::Internal;
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      // A trigger's refusal is the schema's own rule, as a signal is on MySQL.
      if (rc != SQLITE_CONSTRAINT_TRIGGER) kind = ErrorKind::Conflict;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      kind = ErrorKind::Unavailable;
      break;
    default:
      break;
  }
  return Error(kind, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

namespace {

// Everything after the first statement that is more than blanks and semicolons.
bool only_blanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// PRAGMA answers describe the connection that runs them (its foreign-key
// switch, its journal mode), so they belong to the writer.
bool is_pragma(sqlite3_stmt* st) {
  const char* sql = sqlite3_sql(st);
  if (sql == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*sql))) ++sql;
  // The comparison ignores case and stops at the terminator, so a text shorter than six characters
  // is not read past its end.
  return sqlite3_strnicmp(sql, "PRAGMA", 6) == 0;
}

// A prepared statement: from the cache, or prepared now. Reset (cached) or
// finalized (not cached) when it goes out of scope, which also ends the read
// it began.
class Statement {
 public:
  Statement(sqlite3_stmt* st, bool cached) : st_(st), cached_(cached) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // The cache owns a cached statement, so it is only made ready for reuse. sqlite3_reset keeps
  // bindings, and bind() leaves pointers to the caller's text in them, so they must be cleared
  // before that text goes away.
  ~Statement() {
    if (st_ == nullptr) return;
    if (cached_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    } else {
      sqlite3_finalize(st_);
    }
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
  bool cached_;
};

// The type is read before any value, since a conversion could change it. Lengths come from SQLite
// and not from a terminator, so text with embedded NUL bytes is kept whole.
Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value::integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value::real(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value::text(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(st, i));
      auto len = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      // SQLite returns a null pointer for a blob of length zero; it stays an empty blob, distinct
      // from NULL.
      return Value::blob(p != nullptr ? std::string(p, len) : std::string());
    }
    default:
      return Value();
  }
}

}  // namespace

void SqliteConnection::Finalizer::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

// Lends the call's context to on_busy() through a raw pointer and takes it back at the end, so the
// handler never sees a context from an earlier call. The pause count restarts at zero, which keeps
// one statement's waits out of the next one's error text.
class SqliteConnection::BusyScope {
 public:
  BusyScope(SqliteConnection& c, const ContextPtr& ctx) : c_(c) {
    c_.busy_ctx_ = ctx.get();
    c_.busy_pauses_ = 0;
  }
  ~BusyScope() { c_.busy_ctx_ = nullptr; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  SqliteConnection& c_;
};

// SQLite calls this when a lock is held elsewhere: 1 means try again, 0 means give up, and the
// statement then fails as busy. attempts counts the earlier calls for the same lock, so zero
// starts a new wait and sets busy_since_.
int SqliteConnection::on_busy(void* self, int attempts) {
  using namespace std::chrono;
  // The pauses SQLite's own busy time-out takes: short at first.
  static constexpr milliseconds kPauses[] = {1ms, 2ms, 5ms, 10ms, 15ms, 20ms, 25ms, 25ms, 25ms, 50ms, 50ms, 100ms};
  auto& c = *static_cast<SqliteConnection*>(self);
  const auto now = steady_clock::now();
  if (attempts == 0) c.busy_since_ = now;
  nanoseconds left = c.busy_since_ + c.busy_timeout_ - now;
  const Context* ctx = c.busy_ctx_;
  if (ctx != nullptr) {
    if (ctx->done()) return 0;
    // The deadline is compared with the context's own clock, and whichever limit is nearer wins.
    if (auto deadline = ctx->deadline()) left = std::min<nanoseconds>(left, *deadline - ctx->clock().mono_now());
  }
  if (left <= nanoseconds::zero()) return 0;
  // Attempts beyond the table repeat its last entry: attempt 3 pauses 10 ms, attempt 40 uses index
  // 11 and pauses 100 ms. With 7 ms left, attempt 3 pauses only 7 ms.
  const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(attempts), std::size(kPauses) - 1);
  const nanoseconds pause = std::min<nanoseconds>(kPauses[step], left);
  c.busy_pauses_ = attempts + 1;
  if (ctx == nullptr) {
    std::this_thread::sleep_for(pause);
    return 1;
  }
  // wait_for() returning true ends the wait for the lock, so a cancelled call need not sleep out
  // its pause.
  return ctx->wait_for(pause) ? 0 : 1;
}

// Takes ownership of the handle. Extended codes are needed for sqlite_error() to tell a trigger's
// refusal from other constraint failures. The busy handler keeps this address, so the object must
// stay where it was built.
SqliteConnection::SqliteConnection(sqlite3* adopted, const SqliteConnectionSettings& settings)
    : db_(adopted),
      busy_timeout_(settings.busy_timeout),
      cache_(settings.statement_cache, Finalizer{}),
      logger_(settings.logger) {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
}

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path, int flags,
                                                                 const SqliteConnectionSettings& settings) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (raw == nullptr) return tl::unexpected(sqlite_error(nullptr, rc));
  // A failed open usually still yields a handle, which has to be closed; its message is copied
  // first.
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(raw, rc);
    sqlite3_close_v2(raw);
    return tl::unexpected(e);
  }
  return std::make_unique<SqliteConnection>(raw, settings);
}

SqliteConnection::~SqliteConnection() {
  // Cached statements go first: sqlite3_close_v2 puts off the real close while any statement
  // remains unfinalized.
  cache_.clear();
  sqlite3_close_v2(db_);
}

// Autocommit is off between BEGIN and the end of the transaction, and comes back on when SQLite
// rolls back by itself, so this reports the real state and not the calls made.
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Error SqliteConnection::statement_error(int rc, std::string_view sql) const {
  const Error raw = sqlite_error(db_, rc);
  if ((rc & 0xff) == SQLITE_BUSY && busy_pauses_ > 0) {
    // A lock given up on only after waiting for it reads differently in
    // the log from one refused at once.
    return store_error(raw.kind(), raw.message() + " after " + std::to_string(busy_pauses_) + " pauses for the lock",
                       sql, logger_.get());
  }
  return store_error(raw.kind(), raw.message(), sql, logger_.get());
}

Error SqliteConnection::step_error(const ContextPtr& ctx, int rc, std::string_view sql) const {
  // An interrupt is reported as the context's end only if the context really is done.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx->done()) return context_error(ctx);
  return statement_error(rc, sql);
}

// Returns null for a text holding only blanks or comments. On success, cached tells Statement
// whether to reset or finalize, and rest views the part of sql not yet compiled: for "BEGIN;
// COMMIT" the tail is at offset 6, leaving " COMMIT".
Result<sqlite3_stmt*> SqliteConnection::prepare(std::string_view sql, bool& cached, std::string_view& rest) {
  rest = {};
  if (sqlite3_stmt* st = cache_.find(sql)) {
    cached = true;
    return st;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return tl::unexpected(statement_error(rc, sql));
  if (tail != nullptr) rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  // The cache key is the whole text, so only a text that is one statement may be stored; otherwise
  // a later hit would run the first statement and drop the others.
  cached = st != nullptr && only_blanks(rest);
  if (cached) {
    rest = {};
    cache_.put(sql, st);
  }
  return st;
}

Status SqliteConnection::bind(sqlite3_stmt* st, std::span<const Arg> args) {
  int want = sqlite3_bind_parameter_count(st);
  // SQLite treats an unbound parameter as NULL, so a short argument list would otherwise run with
  // missing values.
  if (static_cast<std::size_t>(want) != args.size()) {
    return fail(ErrorKind::Invalid,
                "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Arg& a = args[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    // An empty view may have no data pointer, which SQLite would store as NULL.
    auto data = [](std::string_view s) { return s.data() != nullptr ? s.data() : ""; };
    switch (a.type()) {
      case Arg::Type::Null:
        rc = sqlite3_bind_null(st, i + 1);
        break;
      case Arg::Type::Int:
        rc = sqlite3_bind_int64(st, i + 1, a.as_int());
        break;
      case Arg::Type::Real:
        rc = sqlite3_bind_double(st, i + 1, a.as_real());
        break;
      case Arg::Type::Text:
        // SQLITE_STATIC makes no copy, so the caller's bytes must outlive the Statement.
        // Parameters are numbered from 1, hence i + 1.
        rc = sqlite3_bind_text64(st, i + 1, data(a.as_text()), a.as_text().size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Arg::Type::Blob:
        rc = sqlite3_bind_blob64(st, i + 1, data(a.as_text()), a.as_text().size(), SQLITE_STATIC);
        break;
      case Arg::Type::Time: {
        std::string text = format_time_value(a.as_time());
        // The formatted time is a local string, so SQLite has to take its own copy.
        rc = sqlite3_bind_text64(st, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) {
      const char* text = sqlite3_sql(st);
      return tl::unexpected(statement_error(rc, text != nullptr ? text : ""));
    }
  }
  return {};
}

Result<ExecResult> SqliteConnection::exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) {
  if (ctx->done()) return tl::unexpected(context_error(ctx));
  auto interrupt = ctx->on_done([db = db_] { sqlite3_interrupt(db); });
  BusyScope busy(*this, ctx);
  ExecResult out;
  bool first = true;
  while (first || !only_blanks(sql)) {
    bool cached = false;
    std::string_view rest;
    auto st = prepare(sql, cached, rest);
    if (!st) return tl::unexpected(st.error());
    if (*st == nullptr) break;  // nothing but comments left
    Statement stmt(*st, cached);
    // Checked before the first step, so a refused text has run none of its statements.
    if (!first || !only_blanks(rest)) {
      if (!args.empty()) return fail(ErrorKind::Invalid, "sql: arguments given to a text of several statements");
    }
    if (auto b = bind(stmt.get(), args); !b) return tl::unexpected(b.error());
    int rc;
    // Rows are discarded, but stepping goes on to the end so that the statement completes.
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return tl::unexpected(step_error(ctx, rc, sql));
    // Overwritten on each pass, so a text of several statements reports the values after its last
    // one. If a later statement fails, the earlier ones are not undone here.
    out.rows_affected = sqlite3_changes64(db_);
    out.last_insert_id = sqlite3_last_insert_rowid(db_);
    first = false;
    sql = rest;
  }
  return out;
}

Result<Rows> SqliteConnection::query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                                     std::size_t max_rows) {
  auto r = run_query(ctx, sql, args, max_rows, false);
  if (!r) return tl::unexpected(r.error());
  // The optional is empty only when only_reads is set, so it holds a value here.
  return std::move(**r);
}

// An empty optional means the statement was not run and the caller should use the writer.
Result<std::optional<Rows>> SqliteConnection::query_if_read_only(const ContextPtr& ctx, std::string_view sql,
                                                                 std::span<const Arg> args, std::size_t max_rows) {
  return run_query(ctx, sql, args, max_rows, true);
}

Result<std::optional<Rows>> SqliteConnection::run_query(const ContextPtr& ctx, std::string_view sql,
                                                        std::span<const Arg> args, std::size_t max_rows,
                                                        bool only_reads) {
  if (ctx->done()) return tl::unexpected(context_error(ctx));
  auto interrupt = ctx->on_done([db = db_] { sqlite3_interrupt(db); });
  BusyScope busy(*this, ctx);
  bool cached = false;
  std::string_view rest;
  auto st = prepare(sql, cached, rest);
  if (!st) return tl::unexpected(st.error());
  if (*st == nullptr) return fail(ErrorKind::Invalid, "sql: empty query");
  Statement stmt(*st, cached);
  if (!only_blanks(rest)) return fail(ErrorKind::Invalid, "sql: a query must be a single statement");
  // Decided after preparing but before the first step, so a statement turned away here has had no
  // effect.
  if (only_reads && (sqlite3_stmt_readonly(stmt.get()) == 0 || is_pragma(stmt.get()))) {
    return std::optional<Rows>();
  }
  if (auto b = bind(stmt.get(), args); !b) return tl::unexpected(b.error());

  const int n = sqlite3_column_count(stmt.get());
  auto columns = std::make_shared<std::vector<std::string>>();
  columns->reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    columns->emplace_back(name != nullptr ? name : "");
  }
  std::vector<Row> rows;
  std::optional<Error> failed;
  // Stops at max_rows without asking whether more rows exist; the Statement's destructor then ends
  // the unfinished read. A limit of zero never steps at all.
  while (rows.size() < max_rows) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // A failure before the first row fails the whole call. After that, the rows already read are
      // returned with the error attached, so a caller has to check for it.
      if (rows.empty()) return tl::unexpected(step_error(ctx, rc, sql));
      failed = step_error(ctx, rc, sql);
      break;
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(stmt.get(), i));
    // Every row shares the one vector of column names.
    rows.emplace_back(columns, std::move(values));
  }
  return std::optional<Rows>(Rows(std::move(columns), std::move(rows), std::move(failed)));
}

}  // namespace orbana::db
