#include "db/sqlite.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "db/column_widths.h"
#include "db/context_error.h"
#include "db/sqlite_connection.h"

namespace orbana::db {

namespace {

Error closed_error() { return Error(ErrorKind::Unavailable, std::string(kClosedText)); }

// Read-only connections to the database file, opened on first need up to a
// fixed number and lent to one query at a time.
class ReadPool {
 public:
  ReadPool(std::string path, SqliteConnectionSettings settings, std::size_t size)
      : path_(std::move(path)), settings_(settings), size_(size) {}
  ~ReadPool() { close(); }
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // An idle reader, a new one, or the first one given back when all are
  // busy. Null when none can be had at all (none opened, the last opening
  // failed): the caller reads on the writer.
  Result<SqliteConnection*> acquire(const ContextPtr& ctx);
  void release(SqliteConnection* c);
  // Waits for the readers in use, then closes every reader; later acquires
  // fail with kClosedText. Idempotent.
  void close();

 private:
  SqliteConnection* open_one();

  const std::string path_;
  const SqliteConnectionSettings settings_;

  std::mutex mu_;
  std::condition_variable cv_;  // a reader was given back, the pool closed, or a waiter's context ended
  std::size_t size_;            // lowered when a reader fails to open
  std::size_t reserved_ = 0;    // open or being opened
  std::size_t leased_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<SqliteConnection>> all_;
  std::vector<SqliteConnection*> idle_;
};

Result<SqliteConnection*> ReadPool::acquire(const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  if (closed_) return tl::unexpected(closed_error());
  if (!idle_.empty()) {
    SqliteConnection* c = idle_.back();
    idle_.pop_back();
    ++leased_;
    return c;
  }
  if (reserved_ < size_) {
    ++reserved_;
    ++leased_;
    lk.unlock();
    return open_one();
  }
  if (size_ == 0) return nullptr;
  lk.unlock();

  // The callback takes the pool's lock, and dropping the subscription waits
  // for a callback that is running: the lock is let go before `sub` goes.
  auto sub = ctx->on_done([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return closed_ || !idle_.empty() || size_ == 0 || ctx->done(); });
  Result<SqliteConnection*> out = nullptr;
  if (closed_) {
    out = tl::unexpected(closed_error());
  } else if (!idle_.empty()) {
    out = idle_.back();
    idle_.pop_back();
    ++leased_;
  } else if (size_ != 0) {
    out = tl::unexpected(context_error(ctx));
  }
  lk.unlock();
  return out;
}

// Called with one reader reserved and leased for the caller.
SqliteConnection* ReadPool::open_one() {
  auto c = SqliteConnection::open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, settings_);
  std::lock_guard lk(mu_);
  if (!c) {
    // Most likely for good (permissions, descriptors): stop trying, and let
    // waiters read on the writer.
    --reserved_;
    --leased_;
    size_ = reserved_;
    cv_.notify_all();
    return nullptr;
  }
  all_.push_back(std::move(*c));
  return all_.back().get();
}

void ReadPool::release(SqliteConnection* c) {
  std::lock_guard lk(mu_);
  idle_.push_back(c);
  --leased_;
  cv_.notify_all();
}

void ReadPool::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lk, [this] { return leased_ == 0; });
  idle_.clear();
  all_.clear();
}

}  // namespace

class SqliteTx;

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::unique_ptr<SqliteConnection> writer) : writer_(std::move(writer)) {}
  ~SqliteDatabase() override { close(); }

  void enable_readers(std::string path, const SqliteConnectionSettings& settings, std::size_t count) {
    if (count > 0) readers_ = std::make_unique<ReadPool>(std::move(path), settings, count);
  }

  std::string_view type() const override { return "sqlite"; }
  log::Logger* logger() const override { return logger_.get(); }
  void set_logger(std::shared_ptr<log::Logger> logger) { logger_ = std::move(logger); }
  Result<Tx> begin(const ContextPtr& ctx) override;
  // On the writer: the connection every write needs.
  Status ping(const ContextPtr& ctx) override {
    if (auto s = acquire(ctx); !s) return s;
    auto r = writer_->query(ctx, "SELECT 1", {}, 1);
    release();
    if (!r) return tl::unexpected(r.error());
    return {};
  }
  void close() override;

  // The writer's lease. Waiters are served in arrival order.
  Status acquire(const ContextPtr& ctx);
  void release();
  SqliteConnection& writer() { return *writer_; }
  // Marks the calling thread as holding a transaction, or no thread.
  void set_tx_thread(std::thread::id id) { tx_thread_.store(id, std::memory_order_release); }

 protected:
  Result<ExecResult> do_exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) override {
    // SQLite stores any length; MySQL would refuse it in its own words.
    if (auto s = check_widths(sql, args); !s) return tl::unexpected(s.error());
    if (auto s = acquire(ctx); !s) return tl::unexpected(s.error());
    auto r = writer_->exec(ctx, sql, args);
    release();
    return r;
  }
  Result<Rows> do_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                        std::size_t max_rows) override;

 private:
  struct Waiter {
    std::condition_variable cv;
    std::thread::id thread = std::this_thread::get_id();
    bool granted = false;
  };

  Result<Rows> query_on_writer(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                               std::size_t max_rows) {
    if (auto s = acquire(ctx); !s) return tl::unexpected(s.error());
    auto r = writer_->query(ctx, sql, args, max_rows);
    release();
    return r;
  }

  std::unique_ptr<SqliteConnection> writer_;  // used only by the lease holder
  std::unique_ptr<ReadPool> readers_;         // null without write-ahead logging
  std::shared_ptr<log::Logger> logger_;       // set once, before any use
  std::atomic<std::thread::id> tx_thread_{};

  std::mutex mu_;
  std::condition_variable idle_;  // the lease was given back (for close)
  bool leased_ = false;
  bool closed_ = false;
  std::thread::id owner_;
  std::deque<Waiter*> waiters_;
};

class SqliteTx final : public TxImpl {
 public:
  SqliteTx(SqliteDatabase* db, ContextPtr ctx) : db_(db), ctx_(std::move(ctx)) {
    db_->set_tx_thread(std::this_thread::get_id());
  }
  ~SqliteTx() override {
    if (db_ != nullptr) ignore_error(rollback(), "a destructor has nobody to tell; the writer is released either way");
  }

  Result<ExecResult> exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) override {
    if (db_ == nullptr) return fail(std::string(kTxDoneText));
    return db_->writer().exec(ctx, sql, args);
  }
  Result<Rows> query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                     std::size_t max_rows) override {
    if (db_ == nullptr) return fail(std::string(kTxDoneText));
    return db_->writer().query(ctx, sql, args, max_rows);
  }

  Status commit() override {
    if (db_ == nullptr) return fail(std::string(kTxDoneText));
    // A transaction whose context ended is not committed.
    if (ctx_->done()) {
      Error e = context_error(ctx_);
      ignore_error(rollback(), "the context's end is what the caller hears");
      return tl::unexpected(e);
    }
    auto r = db_->writer().exec(background(), "COMMIT", {});
    if (!r) {
      ignore_error(rollback(), "the failed commit is what the caller hears");
      return tl::unexpected(r.error());
    }
    end();
    return {};
  }

  Status rollback() override {
    if (db_ == nullptr) return fail(std::string(kTxDoneText));
    Status s;
    // SQLite may have rolled back already, after an interrupt or a full disk.
    if (db_->writer().in_transaction()) {
      auto r = db_->writer().exec(background(), "ROLLBACK", {});
      if (!r) s = tl::unexpected(r.error());
    }
    end();
    return s;
  }

 private:
  void end() {
    db_->set_tx_thread({});
    db_->release();
    db_ = nullptr;
  }

  SqliteDatabase* db_;
  ContextPtr ctx_;
};

Result<Rows> SqliteDatabase::do_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                                      std::size_t max_rows) {
  if (readers_ == nullptr) return query_on_writer(ctx, sql, args, max_rows);
  if (tx_thread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    // Refused as acquire() refuses it: a read beside the transaction would
    // not see the transaction's writes.
    return query_on_writer(ctx, sql, args, max_rows);
  }
  auto reader = readers_->acquire(ctx);
  if (!reader) return tl::unexpected(reader.error());
  if (*reader == nullptr) return query_on_writer(ctx, sql, args, max_rows);
  auto r = (*reader)->query_if_read_only(ctx, sql, args, max_rows);
  readers_->release(*reader);
  if (!r) return tl::unexpected(r.error());
  if (!*r) return query_on_writer(ctx, sql, args, max_rows);
  return std::move(**r);
}

Status SqliteDatabase::acquire(const ContextPtr& ctx) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return tl::unexpected(closed_error());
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
  if (closed_) return tl::unexpected(closed_error());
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
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (Waiter* w : waiters_) w->cv.notify_one();
  }
  // Readers first: the last connection to close folds the log back into
  // the main file.
  if (readers_ != nullptr) readers_->close();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return !leased_; });
  writer_.reset();
}

Result<Tx> SqliteDatabase::begin(const ContextPtr& ctx) {
  if (auto s = acquire(ctx); !s) return tl::unexpected(s.error());
  auto r = writer_->exec(ctx, "BEGIN", {});
  if (!r) {
    release();
    return tl::unexpected(r.error());
  }
  return Tx(std::make_unique<SqliteTx>(this, ctx));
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
  const SqliteConnectionSettings settings{options.busy_timeout, options.statement_cache, options.logger};
  auto db = std::make_unique<SqliteDatabase>(std::make_unique<SqliteConnection>(raw, settings));
  db->set_logger(options.logger);

  if (auto r = db->exec(ctx, "PRAGMA foreign_keys = ON"); !r)
    return fail_wrap("failed to enable foreign keys", r.error());
  if (options.wal) {
    auto mode = db->query_one(ctx, "PRAGMA journal_mode = WAL");
    if (!mode) return fail_wrap("failed to set journal mode", mode.error());
    // Another mode ("memory" for an in-memory database) keeps every
    // statement on the writer.
    std::string name;
    if (mode->read(0, name) && sqlite3_stricmp(name.c_str(), "wal") == 0) {
      db->enable_readers(path, settings, options.read_connections);
    }
  }
  if (auto s = db->ping(ctx); !s) return fail_wrap("failed to ping database", s.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace orbana::db
