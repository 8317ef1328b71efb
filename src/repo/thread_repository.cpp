/*
 * Stores threads as rows and turns rows back into records. Both lookups select the same column
 * list and pass each row through one reader, so the list and the reader's scan must keep the same
 * order. Writes bind ids as text and take their times from the injected clock, not from the
 * database. Deletion spans three tables and runs as a transaction that is tried again after a
 * deadlock.
 */
#include "repo/thread_repository.h"

#include "db/store_error.h"
#include "db/time_forms.h"

namespace orbana::repo {

namespace {

// A macro rather than a constant, so that it joins the neighbouring SQL literals at compile time.
// A column added here needs a matching target at the same position in read_thread.
#define THREAD_COLUMNS                                                                                      \
  "id, project_id, name, status, current_phase, current_agent, depth, workflow_template_id, abort_token, " \
  "created_at, updated_at"

// Ids and times are scanned into locals first and reach the record only once the whole row has
// been read. The project and template columns go through optionals because they may be NULL.
Status read_thread(const db::Row& row, model::Thread& t) {
  std::string id;
  std::optional<std::string> project_id, template_id;
  db::SQLiteTimeScanner created, updated;
  if (auto s = row.scan(id, project_id, t.name, t.status, t.current_phase, t.current_agent, t.depth, template_id,
                        t.abort_token, created, updated);
      !s) {
    return s;
  }
  t.id = db::read_id(id);
  t.project_id = db::read_optional_id(project_id);
  // Cleared first, so a record that already held a template does not keep it when the column is
  // NULL.
  t.workflow_template_id.reset();
  if (template_id) t.workflow_template_id = db::read_id(*template_id);
  t.created_at = created.time;
  t.updated_at = updated.time;
  return {};
}

}  // namespace

Status ThreadRepository::create(const ContextPtr& ctx, model::Thread& t) const {
  // One reading serves both columns and the record, so a new thread's created and updated times
  // are equal.
  const auto now = clock_.now();
  auto r = base_.db.exec(ctx,
                         "INSERT INTO threads (id, project_id, name, status, current_phase, current_agent, depth, "
                         "workflow_template_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         t.id.to_string(), t.project_id.to_string(), t.name, t.status, t.current_phase,
                         t.current_agent, t.depth, db::id_or_null(t.workflow_template_id), now, now);
  if (!r) return fail_wrap("failed to create thread", r.error());
  t.created_at = now;
  t.updated_at = now;
  return {};
}

Result<model::Thread> ThreadRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, "SELECT " THREAD_COLUMNS " FROM threads WHERE id = ?", id.to_string());
  if (!row) return fail_wrap("failed to find thread", row.error());
  model::Thread t;
  if (auto s = read_thread(*row, t); !s) return fail_wrap("failed to find thread", s.error());
  return t;
}

Result<std::vector<model::Thread>> ThreadRepository::find_by_project_id(const ContextPtr& ctx,
                                                                        const Uuid& project_id) const {
  auto rows = base_.db.query(
      ctx, "SELECT " THREAD_COLUMNS " FROM threads WHERE project_id = ? ORDER BY created_at DESC",
      project_id.to_string());
  if (!rows) return fail_wrap("failed to find threads", rows.error());
  std::vector<model::Thread> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // Each row is read straight into the new last element. One unreadable row fails the whole
    // call, so a caller never gets a shortened list.
    if (auto s = read_thread(row, out.emplace_back()); !s) return fail_wrap("failed to scan thread", s.error());
  }
  return out;
}

Status ThreadRepository::update(const ContextPtr& ctx, model::Thread& t) const {
  // The bound value is the record's own field, so row and record agree after a success. After a
  // failed statement the record still carries the new time.
  t.updated_at = clock_.now();
  auto r = base_.db.exec(ctx,
                         "UPDATE threads SET status = ?, current_phase = ?, current_agent = ?, depth = ?, "
                         "workflow_template_id = ?, abort_token = ?, updated_at = ? WHERE id = ?",
                         t.status, t.current_phase, t.current_agent, t.depth, db::id_or_null(t.workflow_template_id),
                         t.abort_token, t.updated_at, t.id.to_string());
  // The number of changed rows is not looked at, so updating an id that has no row also returns
  // success.
  if (!r) return tl::unexpected(r.error());
  return {};
}

Status ThreadRepository::remove(const ContextPtr& ctx, const Uuid& id) const {
  const std::string key = id.to_string();
  // One transaction: a thread whose delete fails keeps its messages. Its
  // waiting rows' delete meets the adds and turns of the thread's list.
  return db::retry_deadlocks(ctx, [&]() -> Status {
    auto tx = base_.db.begin(ctx);
    if (!tx) return fail_wrap("failed to delete thread", tx.error());
    if (auto r = tx->exec(ctx, "DELETE FROM messages WHERE thread_id = ?", key); !r) {
      return fail_wrap("failed to delete thread messages", r.error());
    }
    if (auto r = tx->exec(ctx, "DELETE FROM waiting_messages WHERE thread_id = ?", key); !r) {
      return fail_wrap("failed to delete thread messages", r.error());
    }
    if (auto r = tx->exec(ctx, "DELETE FROM threads WHERE id = ?", key); !r) {
      return fail_wrap("failed to delete thread", r.error());
    }
    if (auto c = tx->commit(); !c) return fail_wrap("failed to delete thread", c.error());
    return {};
  });
}

}  // namespace orbana::repo
