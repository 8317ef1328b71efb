#pragma once
// What a person hears when the store itself fails a statement: a short text
// of ours, the same on SQLite and MySQL, carrying the failure's kind
// (Conflict for a broken unique or foreign key, Unavailable for a busy,
// locked, full, read-only or lost store, Internal otherwise) so that callers
// decide by kind. The driver's own words may name tables, columns and key
// values, and differ between the stores: they go to the log once, here,
// with the statement's first words and never its bound values.
//
//   return tl::unexpected(store_error(ErrorKind::Conflict, sqlite3_errmsg(db), sql, logger.get()));

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orbana::log {
class Logger;
}

namespace orbana::db {

inline constexpr std::string_view kStoreErrorText = "database error";
inline constexpr std::string_view kStoreConflictText = "database error: record conflicts with stored data";
inline constexpr std::string_view kStoreUnavailableText = "database error: store unavailable";

// The store broke a deadlock between transactions by rolling this one back
// (MySQL's error 1213): nothing of it was written, and the same
// transaction, run again from its start, goes through. Carried by the
// error (Unavailable) of the statement the store refused.
inline constexpr ErrorCode kDeadlock{"deadlock"};

// Runs `tx` (one whole transaction, begun and committed inside it) again
// while the store picks it as a deadlock's victim and `ctx` lasts: a
// deadlock is two writers meeting, not a store that is down. Each run
// again waits a random pause that doubles up to kLongestDeadlockPause:
// writers that met once meet again if they all come back at once, and a
// crowd of them (posts at once to one thread) would take turns killing
// each other until their deadlines.
inline constexpr std::chrono::milliseconds kFirstDeadlockPause{4};
inline constexpr std::chrono::milliseconds kLongestDeadlockPause{250};

// A pause drawn evenly from [ceiling / 2, ceiling].
std::chrono::nanoseconds deadlock_pause(std::chrono::nanoseconds ceiling);

template <class F>
auto retry_deadlocks(const ContextPtr& ctx, F&& tx) -> decltype(tx()) {
  std::chrono::nanoseconds ceiling = kFirstDeadlockPause;
  for (;;) {
    auto r = tx();
    if (r || !r.error().has_code(kDeadlock) || ctx->done()) return r;
    if (!sleep_for(ctx, deadlock_pause(ceiling))) return r;
    ceiling = std::min<std::chrono::nanoseconds>(ceiling * 2, kLongestDeadlockPause);
  }
}

// The short text of a store failure of this kind.
std::string_view store_error_text(ErrorKind kind);

// The verb and table of `sql` ("INSERT INTO agent_configs", "SELECT FROM
// projects", "UPDATE threads"), else its first words; never a quoted literal.
std::string statement_head(std::string_view sql);

// Logs "Database statement failed" with the statement's head and `detail`
// (a conflict as a warning, anything else as an error; nothing without a
// logger) and gives the short error of `kind`, with `code` when given.
Error store_error(ErrorKind kind, std::string_view detail, std::string_view sql, log::Logger* logger,
                  const ErrorCode* code = nullptr);

}  // namespace orbana::db
