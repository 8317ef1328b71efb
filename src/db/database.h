#pragma once
// The SQL handle every repository works through: typed binds, typed reads,
// transactions, and deadlines or cancellation from a Context. Statements use
// "?" placeholders for both databases.
//
//   auto r = db.exec(ctx, "UPDATE threads SET name = ? WHERE id = ?", name, id);
//   auto row = db.query_one(ctx, "SELECT name, description FROM projects WHERE id = ?", id);
//   if (!row) return fail_wrap("failed to find project", row.error());  // NotFound kind when missing
//   std::string name; std::optional<std::string> description;
//   if (auto s = row->scan(name, description); !s) ...

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/value.h"

namespace orbana::log {
class Logger;
}

namespace orbana::db {

// The database layer's no-row condition; its error kind is NotFound.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";
Error no_rows_error();
inline bool is_no_rows(const Error& e) { return is_not_found(e); }

// Using a finished transaction or a closed handle.
inline constexpr std::string_view kTxDoneText = "sql: transaction has already been committed or rolled back";
inline constexpr std::string_view kClosedText = "sql: database is closed";

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// What both the handle and a transaction run statements through; a
// repository helper taking an Executor& works inside or outside one.
class Executor {
 public:
  virtual ~Executor() = default;

  template <class... A>
  Result<ExecResult> exec(const ContextPtr& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return exec_args(ctx, sql, a);
  }
  template <class... A>
  Result<Rows> query(const ContextPtr& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return query_args(ctx, sql, a);
  }
  // The first row; a result without rows fails with kNoRowsText (NotFound).
  template <class... A>
  Result<Row> query_one(const ContextPtr& ctx, std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return query_one_args(ctx, sql, a);
  }

  // The same with a list of arguments built at run time (dynamic filters).
  // Without arguments, exec runs every statement of the text in turn.
  Result<ExecResult> exec_args(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) {
    return do_exec(ctx, sql, args);
  }
  Result<Rows> query_args(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) {
    return do_query(ctx, sql, args, std::numeric_limits<std::size_t>::max());
  }
  Result<Row> query_one_args(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args);

 protected:
  virtual Result<ExecResult> do_exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  // Reads at most max_rows rows; the rest of the result is dropped.
  virtual Result<Rows> do_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                                std::size_t max_rows) = 0;
};

// The engine side of a transaction.
class TxImpl {
 public:
  virtual ~TxImpl() = default;
  virtual Result<ExecResult> exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Result<Rows> query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                             std::size_t max_rows) = 0;
  // Each ends the transaction and gives its connection back, whatever the result.
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
};

// A transaction. Rolled back when destroyed without commit. With SQLite it
// holds the process's one writer connection to its end (other threads'
// plain reads go on beside it): keep it short, and never use the handle
// itself while holding one on the same thread.
class Tx final : public Executor {
 public:
  explicit Tx(std::unique_ptr<TxImpl> impl) : impl_(std::move(impl)) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx() override;

  Status commit();
  Status rollback();

 protected:
  Result<ExecResult> do_exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> do_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                        std::size_t max_rows) override;

 private:
  std::unique_ptr<TxImpl> impl_;
};

// The process's one database handle, safe for use from many threads.
class Database : public Executor {
 public:
  // "sqlite" or "mysql".
  virtual std::string_view type() const = 0;
  virtual Result<Tx> begin(const ContextPtr& ctx) = 0;
  // Checks that the database answers.
  virtual Status ping(const ContextPtr& ctx) = 0;
  // Where the store's own reports go (the logger it was opened with);
  // null when nowhere.
  virtual log::Logger* logger() const { return nullptr; }
  // The largest statement the server takes, in bytes (MySQL's
  // max_allowed_packet, read when the handle opened); 0 when it sets none.
  virtual std::size_t max_packet_bytes() const { return 0; }
  // Waits for statements and transactions in progress, then closes every
  // connection; later calls fail with kClosedText. Idempotent.
  virtual void close() = 0;
};

// The most bytes of text one value takes in a statement on either store:
// what the 64 MiB max_allowed_packet the server asks of MySQL leaves one
// value. A store that sets no bound (SQLite) is held to it too, so both
// keep the same texts (a run's, cut to it: model::kMaxRunTextBytes).
inline constexpr std::size_t kMaxValueBytes = (std::size_t{64} << 20) - (std::size_t{64} << 10);

// The most bytes of text one value may take in a statement of `db`: room
// is left for the statement's other values; kMaxValueBytes at most.
inline std::size_t max_value_bytes(const Database& db) {
  const std::size_t packet = db.max_packet_bytes();
  if (packet == 0) return kMaxValueBytes;
  constexpr std::size_t kRoom = 64 * 1024;
  return std::min(kMaxValueBytes, packet > 4 * kRoom ? packet - kRoom : packet / 4);
}

}  // namespace orbana::db
