#include "db/sqlite.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "db/statement_cache.h"
#include "db/time_forms.h"

namespace orbana::db {

namespace {

Error sqlite_error(sqlite3* db, int rc) {
  ErrorKind kind = ErrorKind::Internal;
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      kind = ErrorKind::Conflict;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      kind = ErrorKind::Unavailable;
      break;
    default:
      break;
  }
  return Error(kind, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

Error context_error(const ContextPtr& ctx) {
  if (auto e = ctx->err()) return *e;
  return Error(ErrorKind::Cancelled, "context canceled");
}

// Everything after the first statement that is more than blanks and semicolons.
bool only_blanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

struct Finalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

}  // namespace

class SqliteTx;

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(sqlite3* db, std::size_t cache_capacity) : db_(db), cache_(cache_capacity, Finalizer{}) {}
  ~SqliteDatabase() override { close(); }

  std::string_view type() const override { return "sqlite"; }
  Result<Tx> begin(const ContextPtr& ctx) override;
  Status ping(const ContextPtr& ctx) override {
    auto r = do_query(ctx, "SELECT 1", {}, 1);
    if (!r) return tl::unexpected(r.error());
    return {};
  }
  void close() override;

  // The connection lease. Waiters are served in arrival order.
  Status acquire(const ContextPtr& ctx);
  void release();

  // These run on the leased connection.
  Result<ExecResult> run_exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args);
  Result<Rows> run_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args, std::size_t max_rows);
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 protected:
  Result<ExecResult> do_exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) override {
    if (auto s = acquire(ctx); !s) return tl::unexpected(s.error());
    auto r = run_exec(ctx, sql, args);
    release();
    return r;
  }
  Result<Rows> do_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                        std::size_t max_rows) override {
    if (auto s = acquire(ctx); !s) return tl::unexpected(s.error());
    auto r = run_query(ctx, sql, args, max_rows);
    release();
    return r;
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    std::thread::id thread = std::this_thread::get_id();
    bool granted = false;
  };

  // A prepared statement: from the cache, or prepared now. Reset (cached) or
  // finalized (not cached) when it goes out of scope.
  class Statement {
   public:
    Statement(sqlite3_stmt* st, bool cached) : st_(st), cached_(cached) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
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

  // Prepares the first statement of `sql`; `rest` receives the text after
  // it. Only single statements are cached.
  Result<sqlite3_stmt*> prepare(std::string_view sql, bool& cached, std::string_view& rest);
  Status bind(sqlite3_stmt* st, std::span<const Arg> args);
  Error step_error(const ContextPtr& ctx, int rc) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx->done()) return context_error(ctx);
    return sqlite_error(db_, rc);
  }

  sqlite3* db_;
  StatementCache<sqlite3_stmt*, Finalizer> cache_;  // used only by the lease holder

  std::mutex mu_;
  std::condition_variable idle_;  // the lease was given back (for close)
  bool leased_ = false;
  bool closed_ = false;
  std::thread::id owner_;
  std::deque<Waiter*> waiters_;
};

class SqliteTx final : public TxImpl {
 public:
  SqliteTx(SqliteDatabase* db, ContextPtr ctx) : db_(db), ctx_(std::move(ctx)) {}
  ~SqliteTx() override {
    if (db_ != nullptr) (void)rollback();
  }

  Result<ExecResult> exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) override {
    if (db_ == nullptr) return fail(std::string(kTxDoneText));
    return db_->run_exec(ctx, sql, args);
  }
  Result<Rows> query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                     std::size_t max_rows) override {
    if (db_ == nullptr) return fail(std::string(kTxDoneText));
    return db_->run_query(ctx, sql, args, max_rows);
  }

  Status commit() override {
    if (db_ == nullptr) return fail(std::string(kTxDoneText));
    // A transaction whose context ended is not committed.
    if (ctx_->done()) {
      Error e = context_error(ctx_);
      (void)rollback();
      return tl::unexpected(e);
    }
    auto r = db_->run_exec(background(), "COMMIT", {});
    if (!r) {
      (void)rollback();
      return tl::unexpected(r.error());
    }
    end();
    return {};
  }

  Status rollback() override {
    if (db_ == nullptr) return fail(std::string(kTxDoneText));
    Status s;
    // SQLite may have rolled back already, after an interrupt or a full disk.
    if (db_->in_transaction()) {
      auto r = db_->run_exec(background(), "ROLLBACK", {});
      if (!r) s = tl::unexpected(r.error());
    }
    end();
    return s;
  }

 private:
  void end() {
    db_->release();
    db_ = nullptr;
  }

  SqliteDatabase* db_;
  ContextPtr ctx_;
};

Status SqliteDatabase::acquire(const ContextPtr& ctx) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(ErrorKind::Unavailable, std::string(kClosedText));
    if (leased_ && owner_ == std::this_thread::get_id()) {
      // Waiting would never end: this thread holds the connection in a transaction.
      return fail("sql: the connection is held by a transaction of this thread; run the statement on the transaction");
    }
    if (!leased_) {
      if (ctx->done()) return tl::unexpected(context_error(ctx));
      leased_ = true;
      owner_ = std::this_thread::get_id();
      return {};
    }
  }
  if (ctx->done()) return tl::unexpected(context_error(ctx));

  Waiter w;
  // Declared before the lock so that it is destroyed after the lock is let
  // go: the callback takes the same lock.
  auto sub = ctx->on_done([this, &w] {
    std::lock_guard lk(mu_);
    w.cv.notify_one();
  });
  std::unique_lock lk(mu_);
  if (!leased_ && !closed_) {
    leased_ = true;
    owner_ = w.thread;
    return {};
  }
  waiters_.push_back(&w);
  while (!w.granted && !closed_ && !ctx->done()) w.cv.wait(lk);
  if (w.granted) return {};
  std::erase(waiters_, &w);
  if (closed_) return fail(ErrorKind::Unavailable, std::string(kClosedText));
  lk.unlock();
  return tl::unexpected(context_error(ctx));
}

void SqliteDatabase::release() {
  std::lock_guard lk(mu_);
  if (!closed_ && !waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    owner_ = next->thread;
    next->cv.notify_one();
    return;
  }
  leased_ = false;
  owner_ = {};
  for (Waiter* w : waiters_) w->cv.notify_one();
  idle_.notify_all();
}

void SqliteDatabase::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) w->cv.notify_one();
  idle_.wait(lk, [this] { return !leased_; });
  if (db_ != nullptr) {
    cache_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Tx> SqliteDatabase::begin(const ContextPtr& ctx) {
  if (auto s = acquire(ctx); !s) return tl::unexpected(s.error());
  auto r = run_exec(ctx, "BEGIN", {});
  if (!r) {
    release();
    return tl::unexpected(r.error());
  }
  return Tx(std::make_unique<SqliteTx>(this, ctx));
}

Result<sqlite3_stmt*> SqliteDatabase::prepare(std::string_view sql, bool& cached, std::string_view& rest) {
  rest = {};
  if (sqlite3_stmt* st = cache_.find(sql)) {
    cached = true;
    return st;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_, rc));
  if (tail != nullptr) rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  cached = st != nullptr && only_blanks(rest);
  if (cached) {
    rest = {};
    cache_.put(sql, st);
  }
  return st;
}

Status SqliteDatabase::bind(sqlite3_stmt* st, std::span<const Arg> args) {
  int want = sqlite3_bind_parameter_count(st);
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
        rc = sqlite3_bind_text64(st, i + 1, data(a.as_text()), a.as_text().size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Arg::Type::Blob:
        rc = sqlite3_bind_blob64(st, i + 1, data(a.as_text()), a.as_text().size(), SQLITE_STATIC);
        break;
      case Arg::Type::Time: {
        std::string text = format_time_value(a.as_time());
        rc = sqlite3_bind_text64(st, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_, rc));
  }
  return {};
}

Result<ExecResult> SqliteDatabase::run_exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) {
  if (ctx->done()) return tl::unexpected(context_error(ctx));
  auto interrupt = ctx->on_done([db = db_] { sqlite3_interrupt(db); });
  ExecResult out;
  bool first = true;
  while (first || !only_blanks(sql)) {
    bool cached = false;
    std::string_view rest;
    auto st = prepare(sql, cached, rest);
    if (!st) return tl::unexpected(st.error());
    if (*st == nullptr) break;  // nothing but comments left
    Statement stmt(*st, cached);
    if (!first || !only_blanks(rest)) {
      if (!args.empty()) return fail(ErrorKind::Invalid, "sql: arguments given to a text of several statements");
    }
    if (auto b = bind(stmt.get(), args); !b) return tl::unexpected(b.error());
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return tl::unexpected(step_error(ctx, rc));
    out.rows_affected = sqlite3_changes64(db_);
    out.last_insert_id = sqlite3_last_insert_rowid(db_);
    first = false;
    sql = rest;
  }
  return out;
}

Result<Rows> SqliteDatabase::run_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                                       std::size_t max_rows) {
  if (ctx->done()) return tl::unexpected(context_error(ctx));
  auto interrupt = ctx->on_done([db = db_] { sqlite3_interrupt(db); });
  bool cached = false;
  std::string_view rest;
  auto st = prepare(sql, cached, rest);
  if (!st) return tl::unexpected(st.error());
  if (*st == nullptr) return fail(ErrorKind::Invalid, "sql: empty query");
  Statement stmt(*st, cached);
  if (!only_blanks(rest)) return fail(ErrorKind::Invalid, "sql: a query must be a single statement");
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
  while (rows.size() < max_rows) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      if (rows.empty()) return tl::unexpected(step_error(ctx, rc));
      failed = step_error(ctx, rc);
      break;
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt.get(), i)) {
        case SQLITE_INTEGER:
          values.push_back(Value::integer(sqlite3_column_int64(stmt.get(), i)));
          break;
        case SQLITE_FLOAT:
          values.push_back(Value::real(sqlite3_column_double(stmt.get(), i)));
          break;
        case SQLITE_TEXT: {
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
          values.push_back(Value::text(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i)))));
          break;
        }
        case SQLITE_BLOB: {
          auto p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), i));
          auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i));
          values.push_back(Value::blob(p != nullptr ? std::string(p, len) : std::string()));
          break;
        }
        default:
          values.emplace_back();
          break;
      }
    }
    rows.emplace_back(columns, std::move(values));
  }
  return Rows(std::move(columns), std::move(rows), std::move(failed));
}

Result<std::unique_ptr<Database>> open_sqlite(const std::string& path, const ContextPtr& ctx,
                                              const SqliteOptions& options) {
  if (path.empty()) return fail(ErrorKind::Invalid, "sqlite database path cannot be empty");
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (raw == nullptr) return fail_wrap("failed to open sqlite database", sqlite_error(nullptr, rc));
  if (rc != SQLITE_OK) {
    // The file is opened by the first statement in the order of steps the
    // start-up reports, so a missing folder reads as that step's failure.
    Error e = sqlite_error(raw, rc);
    sqlite3_close_v2(raw);
    return fail_wrap("failed to enable foreign keys", e);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  auto db = std::make_unique<SqliteDatabase>(raw, options.statement_cache);

  if (auto r = db->exec(ctx, "PRAGMA foreign_keys = ON"); !r)
    return fail_wrap("failed to enable foreign keys", r.error());
  if (options.wal) {
    if (auto r = db->query(ctx, "PRAGMA journal_mode = WAL"); !r)
      return fail_wrap("failed to set journal mode", r.error());
  }
  if (auto s = db->ping(ctx); !s) return fail_wrap("failed to ping database", s.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace orbana::db
