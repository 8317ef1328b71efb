/*
 * Stores and reads the rows of `human_tasks`. Writes check the length-bound text first, then bind
 * ids and times as text; reads select one shared column list and pass each row to read_task, which
 * turns the texts back into ids, a status and times. A single-row read fails when its row cannot
 * be read, while the two lists hand read_task to a helper that deals with such rows. Several
 * statements spell the status 'pending' or 'completed' in the SQL itself, so these words must stay
 * equal to what model::to_text gives.
 */
#include "repo/human_task_repository.h"

#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/conversation_rows.h"
#include "repo/readable_rows.h"

namespace orbana::repo {

namespace {

// The order is shared by position: read_task scans in it and both inserts bind their values in it.
// A column added or moved here must change in those places too, along with the twelve placeholders
// of each insert.
#define HUMAN_TASK_COLUMNS                                                                                \
  "id, thread_id, invocation_id, agent_config_id, agent_name, wait_reason, status, created_at, " \
  "completed_at, project_id, project_name, thread_name"

// Tasks whose thread is gone are kept as history but lead nowhere.
#define THREAD_EXISTS "EXISTS (SELECT 1 FROM threads th WHERE th.id = human_tasks.thread_id)"

// A missing time stays empty, so the column gets NULL and not a made-up date. A present one is cut
// to whole seconds: 10:15:30.750 is stored as 10:15:30.
std::optional<std::string> task_time(const std::optional<db::Time>& t) {
  if (!t) return std::nullopt;
  return db::format_local_datetime(*t);
}

// A status text the server never writes fails the read.
Status read_task(const db::Row& row, model::HumanTask& t) {
  std::string id, thread_id, invocation_id, config_id, status;
  // These columns may hold NULL, which a plain string could not tell from an empty text; the
  // optionals take it and are flattened further down.
  std::optional<std::string> agent_name, wait_reason, project_id, project_name, thread_name;
  db::SQLiteTimeScanner created;
  detail::LenientTimeText completed;
  if (auto s = row.scan(id, thread_id, invocation_id, config_id, agent_name, wait_reason, status, created,
                        completed, project_id, project_name, thread_name);
      !s) {
    return s;
  }
  // The status is parsed before the first write to `t`, so a failed scan or an unknown status
  // leaves the caller's record untouched.
  const auto parsed = model::parse_human_task_status(status);
  if (!parsed) return fail(ErrorKind::Internal, "unknown human task status \"" + status + "\"");
  t.status = *parsed;
  t.id = db::read_id(id);
  t.thread_id = db::read_id(thread_id);
  t.invocation_id = db::read_id(invocation_id);
  t.agent_config_id = db::read_id(config_id);
  // NULL reads back as the nil id, the reverse of what the inserts do with a nil project id.
  t.project_id = db::read_optional_id(project_id);
  t.agent_name = agent_name.value_or("");
  t.wait_reason = wait_reason.value_or("");
  t.project_name = project_name.value_or("");
  t.thread_name = thread_name.value_or("");
  t.created_at = created.time;
  t.completed_at = completed.time;
  return {};
}

// The task's texts that no column's width bounds.
Status check_bounds(const model::HumanTask& t) {
  return model::check_texts("human_tasks", {{"wait_reason", t.wait_reason}});
}

}  // namespace

// Does not look for other tasks: one invocation can get several pending rows this way. Callers
// that need at most one use create_unless_pending.
Status HumanTaskRepository::create(const ContextPtr& ctx, const model::HumanTask& t) const {
  if (auto st = check_bounds(t); !st) return st;
  // Without this a nil id would be stored as its text of zeros, and a query for project_id IS NULL
  // would miss the row.
  const std::optional<std::string> project_id =
      t.project_id.is_nil() ? std::nullopt : std::optional<std::string>(t.project_id.to_string());
  auto r = base_.db.exec(ctx, "INSERT INTO human_tasks (" HUMAN_TASK_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         t.id.to_string(), t.thread_id.to_string(), t.invocation_id.to_string(),
                         t.agent_config_id.to_string(), t.agent_name, t.wait_reason, model::to_text(t.status),
                         db::format_local_datetime(t.created_at), task_time(t.completed_at), project_id,
                         t.project_name, t.thread_name);
  if (!r) return fail_wrap("failed to create human task", r.error());
  return {};
}

Result<bool> HumanTaskRepository::create_unless_pending(const ContextPtr& ctx, const model::HumanTask& t) const {
  if (auto st = check_bounds(t); !st) return tl::unexpected(st.error());
  const std::optional<std::string> project_id =
      t.project_id.is_nil() ? std::nullopt : std::optional<std::string>(t.project_id.to_string());
  // One statement, so a try whose answer was lost cannot be repeated into a
  // second task; MySQL wants a table to select the values from.
  const std::string_view from = base_.db_type == "mysql" ? " FROM DUAL" : "";
  // The SELECT yields one row of the bound values when the invocation has no pending task, and no
  // row otherwise. The guard looks at the stored rows, not at the new record's status, so a
  // completed record is refused too while a pending one exists.
  const std::string sql = "INSERT INTO human_tasks (" HUMAN_TASK_COLUMNS
                          ") SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?" +
                          std::string(from) +
                          " WHERE NOT EXISTS (SELECT 1 FROM human_tasks WHERE invocation_id = ? AND status = 'pending')";
  // Thirteen values are bound: twelve for the columns, then the invocation id once more for the
  // subquery. That last one must stay at the end.
  auto r = base_.db.exec(ctx, sql, t.id.to_string(), t.thread_id.to_string(), t.invocation_id.to_string(),
                         t.agent_config_id.to_string(), t.agent_name, t.wait_reason, model::to_text(t.status),
                         db::format_local_datetime(t.created_at), task_time(t.completed_at), project_id,
                         t.project_name, t.thread_name, t.invocation_id.to_string());
  if (!r) return fail_wrap("failed to create human task", r.error());
  // One row affected means stored; zero means a pending task stood in the way, which is a normal
  // answer of false and not an error.
  return r->rows_affected > 0;
}

Result<model::HumanTask> HumanTaskRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, "SELECT " HUMAN_TASK_COLUMNS " FROM human_tasks WHERE id = ?", id.to_string());
  if (!row) return tl::unexpected(db::not_found_or_failed(row.error(), "human task not found", "failed to find human task"));
  model::HumanTask t;
  if (auto s = read_task(*row, t); !s) return fail_wrap("failed to find human task", s.error());
  return t;
}

Result<std::optional<model::HumanTask>> HumanTaskRepository::find_by_invocation(const ContextPtr& ctx,
                                                                                const Uuid& invocation_id) const {
  // With several pending tasks, which one comes back is open, since LIMIT 1 has no ORDER BY beside
  // it.
  auto row = base_.db.query_one(
      ctx, "SELECT " HUMAN_TASK_COLUMNS " FROM human_tasks WHERE invocation_id = ? AND status = 'pending' LIMIT 1",
      invocation_id.to_string());
  if (!row) {
    // Having no pending task is a success with an empty optional, so callers must check the result
    // first and the optional second.
    if (db::is_no_rows(row.error())) return std::optional<model::HumanTask>();
    return fail_wrap("failed to find human task", row.error());
  }
  model::HumanTask t;
  if (auto s = read_task(*row, t); !s) return fail_wrap("failed to find human task", s.error());
  return std::optional<model::HumanTask>(std::move(t));
}

Result<std::vector<model::HumanTask>> HumanTaskRepository::list_by_status(const ContextPtr& ctx,
                                                                          model::HumanTaskStatus status) const {
  // The stored form is fixed in width and starts with the year, so sorting the text sorts by time.
  // Tasks created within the same second have no set order among themselves.
  auto rows = base_.db.query(
      ctx,
      "SELECT " HUMAN_TASK_COLUMNS " FROM human_tasks WHERE status = ? AND " THREAD_EXISTS " ORDER BY created_at DESC",
      model::to_text(status));
  if (!rows) return fail_wrap("failed to list human tasks by status", rows.error());
  // Without this check, a read that broke off midway would pass for a complete but shorter list.
  if (rows->step_error()) return fail_wrap("error iterating human task rows", *rows->step_error());
  return detail::read_readable<model::HumanTask>(base_.db, "human_tasks", *rows, read_task);
}

Result<std::vector<model::HumanTask>> HumanTaskRepository::list_pending_of_thread(const ContextPtr& ctx,
                                                                                  const Uuid& thread_id) const {
  // Ascending, the reverse of list_by_status, so index 0 holds the task that has waited longest.
  auto rows = base_.db.query(ctx,
                             "SELECT " HUMAN_TASK_COLUMNS
                             " FROM human_tasks WHERE thread_id = ? AND status = 'pending' ORDER BY created_at",
                             thread_id.to_string());
  if (!rows) return fail_wrap("failed to list human tasks of thread", rows.error());
  if (rows->step_error()) return fail_wrap("error iterating human task rows", *rows->step_error());
  return detail::read_readable<model::HumanTask>(base_.db, "human_tasks", *rows, read_task);
}

Status HumanTaskRepository::update(const ContextPtr& ctx, const model::HumanTask& t) const {
  if (auto st = check_bounds(t); !st) return st;
  // An unset completion time clears the column to NULL. The affected rows are not looked at, so an
  // id that matches no row still gives success.
  auto r = base_.db.exec(ctx,
                         "UPDATE human_tasks SET agent_name = ?, wait_reason = ?, status = ?, completed_at = ? "
                         "WHERE id = ?",
                         t.agent_name, t.wait_reason, model::to_text(t.status), task_time(t.completed_at),
                         t.id.to_string());
  if (!r) return fail_wrap("failed to update human task", r.error());
  return {};
}

Status HumanTaskRepository::complete_by_invocation(const ContextPtr& ctx, const Uuid& invocation_id) const {
  // The status condition keeps cancelled tasks and the completion times of earlier ones as they
  // are, and makes a repeated call a successful no-op. Once this has run, create_unless_pending
  // accepts a new task for the invocation.
  auto r = base_.db.exec(ctx,
                         "UPDATE human_tasks SET status = 'completed', completed_at = ? "
                         "WHERE invocation_id = ? AND status = 'pending'",
                         db::format_local_datetime(clock_.now()), invocation_id.to_string());
  if (!r) return fail_wrap("failed to complete human task", r.error());
  return {};
}

Result<std::map<std::string, std::int64_t>> HumanTaskRepository::count_by_status(const ContextPtr& ctx) const {
  auto rows = base_.db.query(ctx, "SELECT status, COUNT(*) as count FROM human_tasks WHERE " THREAD_EXISTS " GROUP BY status");
  if (!rows) return fail_wrap("failed to count human tasks", rows.error());
  // A status without tasks has no key, so callers must treat a missing key as zero: three pending
  // and one cancelled task give only "cancelled" = 1 and "pending" = 3.
  std::map<std::string, std::int64_t> out;
  for (const auto& row : *rows) {
    std::string status;
    std::int64_t count = 0;
    // The status stays plain text here, so an unknown one is counted under its own key, though
    // read_task would refuse that row.
    if (auto s = row.scan(status, count); !s) return tl::unexpected(s.error());
    out[status] = count;
  }
  return out;
}

}  // namespace orbana::repo
