/*
 * Keeps a queue of waiting messages for each thread, ordered by seq and limited in both row count
 * and total bytes. Adding goes through one batch path, where the insert statement itself checks
 * the limits and picks the next seq, so no separate check can go stale before the write. A message
 * that is refused gets its own error while the rest of the batch goes on, whereas a database error
 * fails the whole batch. Readers share one row reader, and a message leaves the queue by a delete
 * that tells whether it was still there.
 */
#include "repo/waiting_message_repository.h"

#include <string>

#include "db/store.h"
#include "db/store_error.h"
#include "model/record_bounds.h"

namespace orbana::repo {

namespace {

// Content is left out because each statement adds its own form of it last: the full text, or only
// its beginning.
#define WAITING_COLUMNS "id, thread_id, seq, author, bytes, kept, created_at"

// Expects the columns of WAITING_COLUMNS followed by one content column, eight values in that
// order.
Status read_waiting(const db::Row& row, model::WaitingMessage& w) {
  std::string id, thread_id;
  if (auto s = row.scan(id, thread_id, w.seq, w.author, w.bytes, w.kept, w.created_at, w.content); !s) {
    return s;
  }
  w.id = db::read_id(id);
  w.thread_id = db::read_id(thread_id);
  return {};
}

// Keeps the order of the rows. The first row that cannot be read fails the whole list, and its
// error is passed on without a prefix for the caller to wrap.
Result<std::vector<model::WaitingMessage>> read_list(const db::Rows& rows) {
  std::vector<model::WaitingMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    model::WaitingMessage w;
    if (auto s = read_waiting(row, w); !s) return tl::unexpected(s.error());
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// A batch of one. Failure can come from two places: the returned status when the database failed,
// or one.place when this message was refused. The caller sees either as the error of the result.
Result<std::int64_t> WaitingMessageRepository::add(const ContextPtr& ctx, model::WaitingMessage& w,
                                                   Bounds bounds) const {
  Add one{.message = &w};
  if (auto s = add_all(ctx, std::span<Add>(&one, 1), bounds); !s) return tl::unexpected(s.error());
  return one.place;
}

Status WaitingMessageRepository::add_all(const ContextPtr& ctx, std::span<Add> adds, Bounds bounds) const {
  // MySQL locks the range the bound's check reads, so an add meets another
  // thread's turn taking its message out of the same index: a deadlock,
  // whose victim is tried again.
  return db::retry_deadlocks(ctx, [&] { return add_all_once(ctx, adds, bounds); });
}

// One attempt at the batch. A retry runs it again over the same entries and overwrites the places,
// sizes, times and seqs set before. Places count only when the returned status is a success, since
// an entry may already hold one when a later statement or the commit fails.
Status WaitingMessageRepository::add_all_once(const ContextPtr& ctx, std::span<Add> adds, Bounds bounds) const {
  auto tx = db_.begin(ctx);
  if (!tx) return fail_wrap("failed to add waiting message", tx.error());
  // The whole batch shares one time, so created_at cannot order its messages; seq does.
  const auto now = clock_.now();
  for (Add& a : adds) {
    model::WaitingMessage& w = *a.message;
    // A text past its bound is refused alone, as a message that does not
    // fit is.
    if (auto st = model::check_texts("waiting_messages", {{"author", w.author}, {"content", w.content}}); !st) {
      a.place = tl::unexpected(st.error());
      continue;
    }
    // Size in bytes, not characters, and set before the insert because both the stored column and
    // the byte limit use it. With limits of 3 messages and 100 bytes and 2 rows holding 90, a
    // 10-byte text fits (2 < 3, 90 + 10 <= 100) and an 11-byte one does not. The aggregate yields
    // a row even for an empty queue, where COALESCE turns the NULL maximum into 0 and the first
    // seq becomes 1.
    w.bytes = static_cast<std::int64_t>(w.content.size());
    w.created_at = now;
    // One statement checks the bounds and writes, and the first writes
    // before the transaction reads anything: SQLite waits for a lock
    // another process holds only while the transaction holds no snapshot
    // yet. Each sees the ones before it in the batch.
    auto r = tx->exec(ctx,
                      "INSERT INTO waiting_messages (" WAITING_COLUMNS
                      ", content) SELECT ?, ?, COALESCE(MAX(seq), 0) + 1, ?, ?, ?, ?, ? FROM waiting_messages "
                      "WHERE thread_id = ? HAVING COUNT(*) < ? AND COALESCE(SUM(bytes), 0) + ? <= ?",
                      w.id.to_string(), w.thread_id.to_string(), w.author, w.bytes, w.kept, w.created_at,
                      w.content, w.thread_id.to_string(), bounds.count, w.bytes, bounds.bytes);
    if (!r) return fail_wrap("failed to add waiting message", r.error());
    // No row written means the HAVING condition was false. The loop goes on, so a shorter message
    // later in the batch may still fit: with 90 of 100 bytes used, 20 bytes are refused but a
    // following 5 are taken.
    if (r->rows_affected == 0) {
      a.place = tl::unexpected(Error(ErrorKind::Conflict, "waiting list full", &kWaitingFull));
      continue;
    }
    // Reads back the seq the insert chose. The new row has the thread's highest seq, so the number
    // of rows is its place in the queue: after rows with seq 4 and 5 it gets seq 6 and place 3.
    auto placed = tx->query_one(ctx, "SELECT seq, (SELECT COUNT(*) FROM waiting_messages WHERE thread_id = ?) "
                                     "FROM waiting_messages WHERE id = ?",
                                w.thread_id.to_string(), w.id.to_string());
    if (!placed) return fail_wrap("failed to add waiting message", placed.error());
    std::int64_t place = 0;
    if (auto s = placed->scan(w.seq, place); !s) return fail_wrap("failed to add waiting message", s.error());
    a.place = place;
  }
  if (auto c = tx->commit(); !c) return fail_wrap("failed to add waiting message", c.error());
  return {};
}

Result<std::int64_t> WaitingMessageRepository::count(const ContextPtr& ctx, const Uuid& thread_id) const {
  auto row = db_.query_one(ctx, "SELECT COUNT(*) FROM waiting_messages WHERE thread_id = ?", thread_id.to_string());
  if (!row) return fail_wrap("failed to count waiting messages", row.error());
  std::int64_t n = 0;
  if (auto s = row->scan(n); !s) return fail_wrap("failed to count waiting messages", s.error());
  return n;
}

// Uses Bounds for the amounts in use rather than for limits. The sum is NULL for a thread with no
// rows, hence the COALESCE to 0.
Result<WaitingMessageRepository::Bounds> WaitingMessageRepository::held(const ContextPtr& ctx,
                                                                       const Uuid& thread_id) const {
  auto row = db_.query_one(ctx, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM waiting_messages WHERE thread_id = ?",
                           thread_id.to_string());
  if (!row) return fail_wrap("failed to count waiting messages", row.error());
  Bounds out;
  if (auto s = row->scan(out.count, out.bytes); !s) return fail_wrap("failed to count waiting messages", s.error());
  return out;
}

// Without content, each record carries at most the first 200 characters, while bytes still gives
// the full size. A 500-letter ASCII text comes back with 200 letters and bytes = 500, which shows
// that it was cut.
Result<std::vector<model::WaitingMessage>> WaitingMessageRepository::list(const ContextPtr& ctx,
                                                                          const Uuid& thread_id,
                                                                          bool with_content) const {
  auto rows = db_.query(ctx,
                        with_content ? "SELECT " WAITING_COLUMNS ", content FROM waiting_messages WHERE thread_id = ? "
                                       "ORDER BY seq"
                                     : "SELECT " WAITING_COLUMNS ", SUBSTR(content, 1, 200) FROM waiting_messages "
                                       "WHERE thread_id = ? ORDER BY seq",
                        thread_id.to_string());
  if (!rows) return fail_wrap("failed to list waiting messages", rows.error());
  return read_list(*rows);
}

Result<std::optional<model::WaitingMessage>> WaitingMessageRepository::oldest(const ContextPtr& ctx,
                                                                               const Uuid& thread_id) const {
  auto rows = db_.query(
      ctx, "SELECT " WAITING_COLUMNS ", content FROM waiting_messages WHERE thread_id = ? ORDER BY seq LIMIT 1",
      thread_id.to_string());
  if (!rows) return fail_wrap("failed to read the next waiting message", rows.error());
  auto list = read_list(*rows);
  if (!list) return fail_wrap("failed to read the next waiting message", list.error());
  // An empty queue is a normal answer here, not an error, which is why the row is fetched as a
  // list.
  if (list->empty()) return std::nullopt;
  return std::move(list->front());
}

// Both ids must match, so a message that waits in another thread is reported as none.
Result<std::optional<model::WaitingMessage>> WaitingMessageRepository::find(const ContextPtr& ctx,
                                                                             const Uuid& thread_id,
                                                                             const Uuid& id) const {
  auto rows = db_.query(
      ctx, "SELECT " WAITING_COLUMNS ", content FROM waiting_messages WHERE id = ? AND thread_id = ?",
      id.to_string(), thread_id.to_string());
  if (!rows) return fail_wrap("failed to read a waiting message", rows.error());
  auto list = read_list(*rows);
  if (!list) return fail_wrap("failed to read a waiting message", list.error());
  if (list->empty()) return std::nullopt;
  return std::move(list->front());
}

// Runs on the caller's executor, so the delete can be part of a larger transaction. It does not
// retry: after a deadlock the caller has to repeat its whole transaction.
Result<bool> WaitingMessageRepository::remove(db::Executor& ex, const ContextPtr& ctx, const Uuid& thread_id,
                                              const Uuid& id) const {
  auto r = ex.exec(ctx, "DELETE FROM waiting_messages WHERE id = ? AND thread_id = ?", id.to_string(),
                   thread_id.to_string());
  if (!r) return fail_wrap("failed to remove waiting message", r.error());
  // False means the message was no longer in this thread's queue, so of two callers removing the
  // same message only one gets true.
  return r->rows_affected > 0;
}

Result<bool> WaitingMessageRepository::remove(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& id) const {
  // The delete locks the row and its place in the thread's index, which an
  // add to the same thread reads for the next place.
  return db::retry_deadlocks(ctx, [&] { return remove(db_, ctx, thread_id, id); });
}

// Gives each thread with at least one waiting message once, in no set order; a thread drops out
// when its last message is removed.
Result<std::vector<Uuid>> WaitingMessageRepository::threads(const ContextPtr& ctx) const {
  auto rows = db_.query(ctx, "SELECT DISTINCT thread_id FROM waiting_messages");
  if (!rows) return fail_wrap("failed to list threads with waiting messages", rows.error());
  std::vector<Uuid> out;
  for (const auto& row : *rows) {
    std::string id;
    if (auto s = row.scan(id); !s) return tl::unexpected(s.error());
    out.push_back(db::read_id(id));
  }
  return out;
}

}  // namespace orbana::repo
