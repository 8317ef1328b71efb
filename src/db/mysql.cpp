#include "db/mysql.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "db/column_widths.h"
#include "log/logger.h"
#include "db/context_error.h"
#include "db/store_error.h"
#include "db/statement_cache.h"
#include "db/time_forms.h"

namespace orbana::db {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr unsigned kBinaryCharset = 63;

ErrorKind kind_of(unsigned code) {
  switch (code) {
    case ER_DUP_ENTRY:
    case ER_DUP_KEY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_ROW_IS_REFERENCED:
    case ER_ROW_IS_REFERENCED_2:
    case ER_NO_REFERENCED_ROW:
    case ER_NO_REFERENCED_ROW_2:
      return ErrorKind::Conflict;
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CON_COUNT_ERROR:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_DISK_FULL:
    case ER_RECORD_FILE_FULL:
    case ER_OUT_OF_RESOURCES:
    case ER_OPTION_PREVENTS_STATEMENT:
    case ER_READ_ONLY_MODE:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Internal;
  }
}

// The server's words with the value they quote, which may be a bound
// secret, as "?": "Duplicate entry '?' for key 'uq_name'".
std::string without_value(unsigned code, std::string text) {
  std::string_view opener;
  switch (code) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
      opener = "entry '";
      break;
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
      opener = "value: '";
      break;
    default:
      return text;
  }
  const auto from = text.find(opener);
  if (from == std::string::npos) return text;
  const auto start = from + opener.size();
  auto end = text.rfind("' for ");
  if (end == std::string::npos || end < start) end = text.rfind('\'');
  if (end == std::string::npos || end < start) return text;
  return text.replace(start, end - start, "?");
}

// "Error 1062 (23000): Duplicate entry '?' for key 'PRIMARY'"
Error make_error(unsigned code, const char* state, const char* message) {
  return Error(kind_of(code), "Error " + std::to_string(code) + " (" + (state ? state : "HY000") +
                                  "): " + without_value(code, message ? message : "unknown error"));
}

// Errors after which the connection cannot carry another statement.
bool connection_lost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_COMMANDS_OUT_OF_SYNC ||
         code == ER_SERVER_SHUTDOWN || code == ER_CONNECTION_KILLED || code == CR_SERVER_LOST_EXTENDED;
}

struct StmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

MYSQL_TIME to_mysql_time(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(tm.tm_year + 1900);
  m.month = static_cast<unsigned>(tm.tm_mon + 1);
  m.day = static_cast<unsigned>(tm.tm_mday);
  m.hour = static_cast<unsigned>(tm.tm_hour);
  m.minute = static_cast<unsigned>(tm.tm_min);
  m.second = static_cast<unsigned>(tm.tm_sec);
  m.second_part = static_cast<unsigned long>(micros);
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

// Date-times are local times, as they were written.
Time from_mysql_time(const MYSQL_TIME& m) {
  if (m.year == 0 && m.month == 0 && m.day == 0) return kZeroTime;
  std::tm tm{};
  tm.tm_year = static_cast<int>(m.year) - 1900;
  tm.tm_mon = static_cast<int>(m.month) - 1;
  tm.tm_mday = static_cast<int>(m.day);
  tm.tm_hour = static_cast<int>(m.hour);
  tm.tm_min = static_cast<int>(m.minute);
  tm.tm_sec = static_cast<int>(m.second);
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(tt))) +
         std::chrono::duration_cast<Time::duration>(std::chrono::microseconds(m.second_part));
}

struct Conn {
  explicit Conn(MYSQL* m, std::size_t cache) : my(m), stmts(cache, StmtCloser{}) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    stmts.clear();
    mysql_close(my);
  }

  MYSQL* my;
  StatementCache<MYSQL_STMT*, StmtCloser> stmts;
  SteadyTime created = std::chrono::steady_clock::now();
  bool reused = false;     // taken from the idle list
  bool broken = false;     // must not go back to the pool
  unsigned last_code = 0;  // the error number of the last failure
  // The session's bound on lock waits, in seconds, set from the deadline of
  // the statement before; 0: the server's own.
  std::int64_t lock_wait_s = 0;
};

// The whole seconds left before `ctx`'s deadline, at least 1; 0 without a
// deadline.
std::int64_t seconds_left(const ContextPtr& ctx) {
  const auto deadline = ctx->deadline();
  if (!deadline) return 0;
  const auto left = *deadline - ctx->clock().mono_now();
  const auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
  return std::max<std::int64_t>(1, whole);
}

// An idle connection has nothing to read. Readable means the server closed
// it (or sent a farewell packet, as after a kill or a restart).
bool idle_connection_alive(const Conn& c) {
  pollfd p{mysql_get_socket(c.my), POLLIN, 0};
  return ::poll(&p, 1, 0) <= 0;
}

enum class ConnectStep { Connect, Charset, Schema };

// A new connection; failures of the session set-up steps carry their step's text.
Result<std::unique_ptr<Conn>> connect(const MySqlOptions& o, bool session, ConnectStep& step) {
  init_library();
  step = ConnectStep::Connect;
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail("mysql_init: out of memory");
  auto conn = std::make_unique<Conn>(m, o.statement_cache);
  unsigned timeout = static_cast<unsigned>(std::max<std::int64_t>(1, o.connect_timeout.count()));
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  my_bool reconnect = 0;  // a silent reconnect would lose the schema and charset
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  const std::string charset = o.charset.empty() ? "utf8mb4" : o.charset;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  bool socket = !o.host.empty() && o.host.front() == '/';
  unsigned protocol = socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  const char* db = o.database.empty() ? nullptr : o.database.c_str();
  if (mysql_real_connect(m, socket ? "localhost" : o.host.c_str(), o.username.c_str(), o.password.c_str(), db,
                         socket ? 0 : static_cast<unsigned>(o.port), socket ? o.host.c_str() : nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    return tl::unexpected(make_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  if (!session) return conn;

  step = ConnectStep::Charset;
  // Sends SET NAMES with the library's own spelling of a known character set.
  if (mysql_set_character_set(m, charset.c_str()) != 0) {
    return fail_wrap("failed to set charset", make_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  if (!o.schema.empty()) {
    step = ConnectStep::Schema;
    std::string use = "USE `";
    for (char c : o.schema) {
      if (c == '`') use.push_back('`');
      use.push_back(c);
    }
    use.push_back('`');
    if (mysql_real_query(m, use.data(), use.size()) != 0) {
      return fail_wrap("failed to use schema " + o.schema,
                       make_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
    }
  }
  return conn;
}

// A statement in progress, as the watchdog sees it.
struct Inflight {
  enum class State { Running, Killing, Finished };

  Inflight(unsigned long id, my_socket s) : thread_id(id), fd(s) {}

  const unsigned long thread_id;
  const my_socket fd;
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Running;
  bool killed = false;
};

// Stops statements whose context ended, from a thread of its own so that the
// context's callbacks never block on the network.
class Watchdog {
 public:
  explicit Watchdog(MySqlOptions options) : options_(std::move(options)), thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void post(std::shared_ptr<Inflight> f) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

  // Called by the statement's thread once the statement returned: waits out
  // a kill in flight, so that it can never reach a later statement. Returns
  // whether the statement was killed.
  static bool finish(Inflight& f) {
    std::unique_lock lk(f.mu);
    f.cv.wait(lk, [&] { return f.state != Inflight::State::Killing; });
    f.state = Inflight::State::Finished;
    return f.killed;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      kill(*f);
      lk.lock();
    }
  }

  void kill(Inflight& f) {
    {
      std::lock_guard lk(f.mu);
      if (f.state != Inflight::State::Running) return;
      f.state = Inflight::State::Killing;
    }
    bool done = false;
    if (!side_) {
      ConnectStep step;
      if (auto c = connect(options_, false, step)) side_ = std::move(*c);
    }
    if (side_) {
      std::string q = "KILL QUERY " + std::to_string(f.thread_id);
      done = mysql_real_query(side_->my, q.data(), q.size()) == 0;
      if (!done) side_.reset();
    }
    // Without a way to the server, cut the statement's socket: its read
    // fails at once and the connection is dropped.
    if (!done) ::shutdown(f.fd, SHUT_RDWR);
    {
      std::lock_guard lk(f.mu);
      f.state = Inflight::State::Running;
      f.killed = true;
    }
    f.cv.notify_all();
  }

  const MySqlOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Inflight>> queue_;
  bool stop_ = false;
  std::unique_ptr<Conn> side_;  // used only by the watchdog's thread
  std::thread thread_;
};

// Output buffers for one result column.
struct Column {
  enum class Kind { Int, Real, Time, Text, Blob } kind = Kind::Text;
  bool is_unsigned = false;
  std::int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

Column::Kind kind_of_field(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Column::Kind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Column::Kind::Real;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Column::Kind::Time;
    case MYSQL_TYPE_BIT:
      return Column::Kind::Blob;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR:
      return f.charsetnr == kBinaryCharset ? Column::Kind::Blob : Column::Kind::Text;
    default:
      return Column::Kind::Text;  // DECIMAL, TIME, JSON, ENUM, SET: their text
  }
}

}  // namespace

class MySqlDatabase;

class MySqlTx final : public TxImpl {
 public:
  MySqlTx(MySqlDatabase* db, std::unique_ptr<Conn> conn, ContextPtr ctx)
      : db_(db), conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  ~MySqlTx() override {
    if (conn_) ignore_error(rollback(), "a failed rollback closes the connection, which ends the transaction too");
  }

  Result<ExecResult> exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                     std::size_t max_rows) override;
  Status commit() override;
  Status rollback() override;

 private:
  MySqlDatabase* db_;
  std::unique_ptr<Conn> conn_;
  ContextPtr ctx_;
};

class MySqlDatabase final : public Database {
 public:
  explicit MySqlDatabase(MySqlOptions options) : options_(std::move(options)), watchdog_(options_) {
    int idle = options_.max_idle_conns;
    if (options_.max_open_conns > 0 && idle > options_.max_open_conns) idle = options_.max_open_conns;
    max_idle_ = idle < 1 ? 0 : static_cast<std::size_t>(idle);
  }
  ~MySqlDatabase() override { close(); }

  std::string_view type() const override { return "mysql"; }
  log::Logger* logger() const override { return options_.logger.get(); }
  std::size_t max_packet_bytes() const override { return max_packet_.load(); }
  void set_max_packet_bytes(std::size_t n) { max_packet_.store(n); }

  Result<Tx> begin(const ContextPtr& ctx) override {
    auto conn = acquire(ctx);
    if (!conn) return tl::unexpected(conn.error());
    auto r = run_exec(**conn, ctx, "START TRANSACTION", {});
    if (!r) {
      release(std::move(*conn));
      return tl::unexpected(r.error());
    }
    return Tx(std::make_unique<MySqlTx>(this, std::move(*conn), ctx));
  }

  Status ping(const ContextPtr& ctx) override {
    auto r = with_conn(ctx, [&](Conn& c) -> Result<bool> {
      if (ctx->done()) return tl::unexpected(context_error(ctx));
      if (mysql_ping(c.my) != 0) return tl::unexpected(fail_on(c, "PING"));
      return true;
    });
    if (!r) return tl::unexpected(r.error());
    return {};
  }

  void close() override {
    std::unique_lock lk(mu_);
    closed_ = true;
    idle_.clear();  // closes them
    open_ = in_use_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return in_use_ == 0; });
  }

  // Puts a connection opened outside the pool into it.
  void adopt(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lk(mu_);
      ++open_;
      ++in_use_;
    }
    release(std::move(conn));
  }

  // The pool. A connection taken out is owned by the caller until release.
  Result<std::unique_ptr<Conn>> acquire(const ContextPtr& ctx, bool fresh = false);
  void release(std::unique_ptr<Conn> conn);

  Result<ExecResult> run_exec(Conn& c, const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args);
  Status run_commit(Conn& c, const ContextPtr& ctx);
  Result<Rows> run_query(Conn& c, const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                         std::size_t max_rows);

 protected:
  Result<ExecResult> do_exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) override {
    // Before a connection is taken: SQLite refuses the same text alike.
    if (auto s = check_widths(sql, args); !s) return tl::unexpected(s.error());
    return with_conn(ctx, [&](Conn& c) { return run_exec(c, ctx, sql, args); });
  }
  Result<Rows> do_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                        std::size_t max_rows) override {
    return with_conn(ctx, [&](Conn& c) { return run_query(c, ctx, sql, args, max_rows); });
  }

 private:
  // Runs `fn` on a pooled connection. A connection that had died while idle
  // fails before the server saw anything; the call is then made once more on
  // a new connection.
  template <class F>
  auto with_conn(const ContextPtr& ctx, F fn) -> decltype(fn(std::declval<Conn&>())) {
    for (int attempt = 0;; ++attempt) {
      auto conn = acquire(ctx, attempt > 0);
      if (!conn) return tl::unexpected(conn.error());
      auto r = fn(**conn);
      bool retry = !r && attempt == 0 && (*conn)->reused && (*conn)->last_code == CR_SERVER_GONE_ERROR && !ctx->done();
      release(std::move(*conn));
      if (!retry) return r;
    }
  }

  // Records the connection's error, as db/store_error.h tells it, for a
  // failure of `sql`; connection-level errors retire the connection.
  Error fail_on(Conn& c, std::string_view sql) {
    c.last_code = mysql_errno(c.my);
    if (connection_lost(c.last_code)) c.broken = true;
    return told(make_error(c.last_code, mysql_sqlstate(c.my), mysql_error(c.my)), c.last_code, sql);
  }
  Error fail_on(Conn& c, MYSQL_STMT* st, std::string_view sql) {
    c.last_code = mysql_stmt_errno(st);
    if (connection_lost(c.last_code)) c.broken = true;
    return told(make_error(c.last_code, mysql_stmt_sqlstate(st), mysql_stmt_error(st)), c.last_code, sql);
  }
  // A statement interrupted is one the watchdog stopped for its context,
  // whose end is what the caller hears: nothing to log.
  Error told(const Error& raw, unsigned code, std::string_view sql) const {
    return store_error(raw.kind(), raw.message(), sql,
                       code == ER_QUERY_INTERRUPTED ? nullptr : options_.logger.get(),
                       code == ER_LOCK_DEADLOCK ? &kDeadlock : nullptr);
  }

  // Runs `fn` with the watchdog on the statement: when ctx ends first, the
  // server stops the statement and the caller gets the context's error.
  template <class F>
  auto guarded(Conn& c, const ContextPtr& ctx, F fn) -> decltype(fn()) {
    if (ctx->done()) return tl::unexpected(context_error(ctx));
    if (auto s = bound_lock_waits(c, ctx); !s) return tl::unexpected(s.error());
    auto f = std::make_shared<Inflight>(mysql_thread_id(c.my), mysql_get_socket(c.my));
    auto sub = ctx->on_done([this, f] { watchdog_.post(f); });
    auto r = fn();
    // A kill that came too late must not reach a later statement: the
    // connection is retired. A killed statement's result (SLEEP returns 1)
    // means nothing, so the context's error stands for it.
    const bool killed = Watchdog::finish(*f);
    if (killed) c.broken = true;
    if ((killed || !r) && ctx->done()) return tl::unexpected(context_error(ctx));
    return r;
  }

  // Makes the server itself give up waiting for a lock (a row's, a table's,
  // the commit lock) about when `ctx`'s deadline passes, as the watchdog's
  // kill does: the bound holds when the kill is late or cannot reach the
  // server. Never above the server's own bounds; without a deadline, those.
  // Set only when it changes.
  Status bound_lock_waits(Conn& c, const ContextPtr& ctx);

  Result<MYSQL_STMT*> prepare(Conn& c, std::string_view sql);
  // Parameter buffers; they must live until the statement has run.
  struct Params {
    std::vector<MYSQL_BIND> binds;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::vector<MYSQL_TIME> times;
  };
  Status bind_params(Conn& c, MYSQL_STMT* st, std::string_view sql, std::span<const Arg> args, Params& p);

  const MySqlOptions options_;
  std::size_t max_idle_ = 0;
  std::atomic<std::size_t> max_packet_{0};
  Watchdog watchdog_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // newest last
  int open_ = 0;                             // idle and in use
  int in_use_ = 0;
  bool closed_ = false;
};

Result<std::unique_ptr<Conn>> MySqlDatabase::acquire(const ContextPtr& ctx, bool fresh) {
  auto expired = [this](const Conn& c) {
    return options_.conn_max_lifetime.count() > 0 &&
           std::chrono::steady_clock::now() - c.created >= options_.conn_max_lifetime;
  };
  // Declared before the lock: the callback takes it, so it must be
  // unsubscribed after the lock is let go.
  auto sub = ctx->on_done([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::vector<std::unique_ptr<Conn>> retired;  // closed after the lock is let go
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return fail(ErrorKind::Unavailable, std::string(kClosedText));
    if (ctx->done()) return tl::unexpected(context_error(ctx));
    while (!fresh && !idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (expired(*c) || !idle_connection_alive(*c)) {
        --open_;
        retired.push_back(std::move(c));
        continue;
      }
      ++in_use_;
      c->reused = true;
      c->last_code = 0;
      return c;
    }
    if (options_.max_open_conns < 1 || open_ < options_.max_open_conns) {
      ++open_;
      ++in_use_;
      lk.unlock();
      retired.clear();
      ConnectStep step;
      auto c = connect(options_, true, step);
      if (!c) {
        Error e = store_error(c.error().kind(), c.error().message(), "CONNECT", options_.logger.get());
        lk.lock();
        --open_;
        --in_use_;
        cv_.notify_all();
        return tl::unexpected(e);
      }
      return std::move(*c);
    }
    fresh = false;  // any connection will do once the pool is full
    cv_.wait(lk);
  }
}

void MySqlDatabase::release(std::unique_ptr<Conn> conn) {
  bool keep = !conn->broken && (options_.conn_max_lifetime.count() <= 0 ||
                                std::chrono::steady_clock::now() - conn->created < options_.conn_max_lifetime);
  {
    std::lock_guard lk(mu_);
    --in_use_;
    if (keep && !closed_ && idle_.size() < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    cv_.notify_all();
  }
  conn.reset();  // closed outside the lock
}

Status MySqlDatabase::bound_lock_waits(Conn& c, const ContextPtr& ctx) {
  const std::int64_t want = seconds_left(ctx);
  if (want == c.lock_wait_s) return {};
  std::string sql;
  if (want == 0) {
    sql = "SET SESSION innodb_lock_wait_timeout = DEFAULT, lock_wait_timeout = DEFAULT";
  } else {
    const std::string n = std::to_string(want);
    sql = "SET SESSION innodb_lock_wait_timeout = LEAST(@@GLOBAL.innodb_lock_wait_timeout, " + n +
          "), lock_wait_timeout = LEAST(@@GLOBAL.lock_wait_timeout, " + n + ")";
  }
  if (mysql_real_query(c.my, sql.data(), sql.size()) != 0) return tl::unexpected(fail_on(c, sql));
  c.lock_wait_s = want;
  return {};
}

Result<MYSQL_STMT*> MySqlDatabase::prepare(Conn& c, std::string_view sql) {
  if (MYSQL_STMT* st = c.stmts.find(sql)) return st;
  MYSQL_STMT* st = mysql_stmt_init(c.my);
  if (st == nullptr) return tl::unexpected(fail_on(c, sql));
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    Error e = fail_on(c, st, sql);
    mysql_stmt_close(st);
    return tl::unexpected(e);
  }
  c.stmts.put(sql, st);
  return st;
}

Status MySqlDatabase::bind_params(Conn& c, MYSQL_STMT* st, std::string_view sql, std::span<const Arg> args,
                                  Params& p) {
  const unsigned long want = mysql_stmt_param_count(st);
  if (want != args.size()) {
    return fail(ErrorKind::Invalid,
                "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  if (want == 0) return {};
  p.binds.assign(want, MYSQL_BIND{});
  p.ints.assign(want, 0);
  p.reals.assign(want, 0);
  p.times.assign(want, MYSQL_TIME{});
  for (std::size_t i = 0; i < want; ++i) {
    const Arg& a = args[i];
    MYSQL_BIND& b = p.binds[i];
    switch (a.type()) {
      case Arg::Type::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Arg::Type::Int:
        p.ints[i] = a.as_int();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[i];
        break;
      case Arg::Type::Real:
        p.reals[i] = a.as_real();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.reals[i];
        break;
      case Arg::Type::Text:
      case Arg::Type::Blob:
        b.buffer_type = a.type() == Arg::Type::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(a.as_text().data() != nullptr ? a.as_text().data() : "");
        b.buffer_length = a.as_text().size();
        break;
      case Arg::Type::Time:
        p.times[i] = to_mysql_time(a.as_time());
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &p.times[i];
        break;
    }
  }
  if (mysql_stmt_bind_param(st, p.binds.data()) != 0) return tl::unexpected(fail_on(c, st, sql));
  return {};
}

Result<ExecResult> MySqlDatabase::run_exec(Conn& c, const ContextPtr& ctx, std::string_view sql,
                                           std::span<const Arg> args) {
  return guarded(c, ctx, [&]() -> Result<ExecResult> {
    ExecResult out;
    if (args.empty()) {
      // Without arguments the text may hold several statements.
      if (mysql_real_query(c.my, sql.data(), sql.size()) != 0) return tl::unexpected(fail_on(c, sql));
      for (;;) {
        if (MYSQL_RES* res = mysql_store_result(c.my)) {
          mysql_free_result(res);
        } else if (mysql_field_count(c.my) != 0) {
          c.broken = true;  // results of later statements may still be pending
          return tl::unexpected(fail_on(c, sql));
        }
        out.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(c.my));
        out.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(c.my));
        int more = mysql_next_result(c.my);
        if (more < 0) break;
        if (more > 0) {
          c.broken = true;
          return tl::unexpected(fail_on(c, sql));
        }
      }
      return out;
    }
    auto st = prepare(c, sql);
    if (!st) return tl::unexpected(st.error());
    Params params;
    auto drop = [&](Error e) -> Result<ExecResult> {
      c.stmts.erase(sql);
      return tl::unexpected(std::move(e));
    };
    if (auto b = bind_params(c, *st, sql, args, params); !b) return drop(b.error());
    if (mysql_stmt_execute(*st) != 0) return drop(fail_on(c, *st, sql));
    if (mysql_stmt_field_count(*st) > 0) {
      mysql_stmt_store_result(*st);
      mysql_stmt_free_result(*st);
    }
    out.rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(*st));
    out.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(*st));
    return out;
  });
}

Status MySqlDatabase::run_commit(Conn& c, const ContextPtr& ctx) {
  bool stored = false;
  auto r = guarded(c, ctx, [&]() -> Result<ExecResult> {
    static constexpr std::string_view kCommit = "COMMIT";
    if (mysql_real_query(c.my, kCommit.data(), kCommit.size()) != 0) return tl::unexpected(fail_on(c, kCommit));
    stored = true;
    return ExecResult{};
  });
  if (stored) return {};
  return tl::unexpected(r.error());
}

Result<Rows> MySqlDatabase::run_query(Conn& c, const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                                      std::size_t max_rows) {
  return guarded(c, ctx, [&]() -> Result<Rows> {
    auto st_r = prepare(c, sql);
    if (!st_r) return tl::unexpected(st_r.error());
    MYSQL_STMT* st = *st_r;
    auto drop = [&](Error e) -> Result<Rows> {
      c.stmts.erase(sql);
      return tl::unexpected(std::move(e));
    };
    Params params;
    if (auto b = bind_params(c, st, sql, args, params); !b) return drop(b.error());
    if (mysql_stmt_execute(st) != 0) return drop(fail_on(c, st, sql));

    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (meta == nullptr) {
      if (mysql_stmt_errno(st) != 0) return drop(fail_on(c, st, sql));
      return Rows();  // a statement without a result
    }
    struct MetaFree {
      MYSQL_RES* m;
      ~MetaFree() { mysql_free_result(m); }
    } meta_free{meta};
    if (mysql_stmt_store_result(st) != 0) return drop(fail_on(c, st, sql));
    struct ResultFree {
      MYSQL_STMT* s;
      ~ResultFree() { mysql_stmt_free_result(s); }
    } result_free{st};

    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto columns = std::make_shared<std::vector<std::string>>();
    std::vector<Column> cols(n);
    std::vector<MYSQL_BIND> rbinds(n, MYSQL_BIND{});
    for (unsigned i = 0; i < n; ++i) {
      columns->emplace_back(fields[i].name != nullptr ? fields[i].name : "");
      Column& col = cols[i];
      MYSQL_BIND& b = rbinds[i];
      col.kind = kind_of_field(fields[i]);
      b.is_null = &col.is_null;
      b.length = &col.length;
      b.error = &col.error;
      switch (col.kind) {
        case Column::Kind::Int:
          col.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &col.i;
          b.is_unsigned = col.is_unsigned;
          break;
        case Column::Kind::Real:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &col.d;
          break;
        case Column::Kind::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &col.t;
          break;
        case Column::Kind::Text:
        case Column::Kind::Blob:
          col.buf.resize(256);
          b.buffer_type = col.kind == Column::Kind::Blob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          b.buffer = col.buf.data();
          b.buffer_length = col.buf.size();
          break;
      }
    }
    if (n > 0 && mysql_stmt_bind_result(st, rbinds.data()) != 0) return drop(fail_on(c, st, sql));

    std::vector<Row> rows;
    std::optional<Error> failed;
    while (rows.size() < max_rows) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        Error e = fail_on(c, st, sql);
        if (rows.empty()) return drop(e);
        failed = e;
        break;
      }
      std::vector<Value> values;
      values.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        Column& col = cols[i];
        if (col.is_null) {
          values.emplace_back();
          continue;
        }
        switch (col.kind) {
          case Column::Kind::Int:
            if (col.is_unsigned && col.i < 0) {
              values.push_back(Value::text(std::to_string(static_cast<std::uint64_t>(col.i))));
            } else {
              values.push_back(Value::integer(col.i));
            }
            break;
          case Column::Kind::Real:
            values.push_back(Value::real(col.d));
            break;
          case Column::Kind::Time:
            values.push_back(Value::time(from_mysql_time(col.t)));
            break;
          case Column::Kind::Text:
          case Column::Kind::Blob: {
            std::string bytes;
            if (col.length <= col.buf.size()) {
              bytes.assign(col.buf.data(), col.length);
            } else {
              // Longer than the buffer: fetch the whole value on its own.
              bytes.resize(col.length);
              MYSQL_BIND whole{};
              unsigned long len = 0;
              whole.buffer_type = rbinds[i].buffer_type;
              whole.buffer = bytes.data();
              whole.buffer_length = bytes.size();
              whole.length = &len;
              if (mysql_stmt_fetch_column(st, &whole, i, 0) != 0) return drop(fail_on(c, st, sql));
            }
            values.push_back(col.kind == Column::Kind::Blob ? Value::blob(std::move(bytes))
                                                            : Value::text(std::move(bytes)));
            break;
          }
        }
      }
      rows.emplace_back(columns, std::move(values));
    }
    return Rows(std::move(columns), std::move(rows), std::move(failed));
  });
}

Result<ExecResult> MySqlTx::exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!conn_) return fail(std::string(kTxDoneText));
  return db_->run_exec(*conn_, ctx, sql, args);
}

Result<Rows> MySqlTx::query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                            std::size_t max_rows) {
  if (!conn_) return fail(std::string(kTxDoneText));
  return db_->run_query(*conn_, ctx, sql, args, max_rows);
}

Status MySqlTx::commit() {
  if (!conn_) return fail(std::string(kTxDoneText));
  if (ctx_->done()) {
    Error e = context_error(ctx_);
    ignore_error(rollback(), "the context's end is what the caller hears");
    return tl::unexpected(e);
  }
  if (conn_->broken) {
    // Lost or stopped mid-transaction: closing the connection rolls it back.
    db_->release(std::move(conn_));
    return fail(ErrorKind::Unavailable, "sql: transaction aborted: its connection was lost or its statement stopped");
  }
  // Under the transaction's context: a commit that waits for the commit
  // lock is stopped at its deadline too, and then never stored. One that
  // was stored stands, even when its kill came too late.
  auto r = db_->run_commit(*conn_, ctx_);
  if (!r) {
    // The server's state of the transaction is unknown: never reuse the connection.
    conn_->broken = true;
    db_->release(std::move(conn_));
    return tl::unexpected(r.error());
  }
  db_->release(std::move(conn_));
  return {};
}

Status MySqlTx::rollback() {
  if (!conn_) return fail(std::string(kTxDoneText));
  Status s;
  if (!conn_->broken) {
    auto r = db_->run_exec(*conn_, background(), "ROLLBACK", {});
    if (!r) {
      conn_->broken = true;
      s = tl::unexpected(r.error());
    }
  }
  // A broken connection is closed, which ends its transaction on the server.
  db_->release(std::move(conn_));
  return s;
}

namespace {
// What the server asks of MySQL's max_allowed_packet (README).
constexpr std::int64_t kWantedPacketBytes = 64 * 1024 * 1024;
}  // namespace

Result<std::unique_ptr<Database>> open_mysql(const MySqlOptions& options, const ContextPtr& ctx) {
  auto db = std::make_unique<MySqlDatabase>(options);
  // The first connection is the check: its session set-up steps report
  // their own texts, a failure to reach the server is the ping's.
  if (ctx->done()) return fail_wrap("failed to ping database", context_error(ctx));
  ConnectStep step;
  auto first = connect(options, true, step);
  if (!first) {
    if (step == ConnectStep::Connect) return fail_wrap("failed to ping database", first.error());
    return tl::unexpected(first.error());
  }
  if (mysql_ping((*first)->my) != 0) {
    return fail_wrap("failed to ping database",
                     make_error(mysql_errno((*first)->my), mysql_sqlstate((*first)->my), mysql_error((*first)->my)));
  }
  db->adopt(std::move(*first));
  // Long agent texts are stored cut to what one statement may carry; the
  // operator hears once what that is.
  if (auto row = db->query_one(ctx, "SELECT @@max_allowed_packet")) {
    std::int64_t packet = 0;
    if (row->scan(packet) && packet > 0) {
      db->set_max_packet_bytes(static_cast<std::size_t>(packet));
      if (packet < kWantedPacketBytes && options.logger) {
        options.logger->warn(
            "MySQL max_allowed_packet is below 64 MiB: agent texts longer than what one statement carries are "
            "stored cut, their blocks in pieces",
            {log::i64("maxAllowedPacket", packet), log::i64("wanted", kWantedPacketBytes)});
      }
    }
  }
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace orbana::db
