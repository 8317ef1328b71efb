/*
 * Keeps the rows of `workflow_templates`: inserts, lookups, rewrites, guarded deletes and the
 * choice of the default. Full records are read by position, so the column list and the scanner
 * have to agree in order. Rules that span rows are enforced inside the store: the cap on the table
 * in the insert itself, the check for users in the delete itself, and the switch of the default in
 * a transaction. Checking them beforehand in separate calls would let another writer slip in
 * between.
 */
#include "repo/workflow_template_repository.h"

#include "db/store_error.h"
#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/catalogue_rows.h"

namespace orbana::repo {

namespace {

// The order here is the order scan_template reads. find_by_agent_id spells the same list again
// with a `t.` prefix, so a new column goes into both lists and the scanner at the same place.
constexpr std::string_view kWorkflowTemplateColumns =
    "id, name, description, agent_ids, transitions, checkpoints, estimated_time, is_system, is_default, "
    "routable_teams, created_at, updated_at";

// `rest` goes into the statement as it is: pass fixed SQL only and bind values through `?`. An
// empty `rest` gives the bare select over the whole table.
std::string select_all(std::string_view rest) {
  return "SELECT " + std::string(kWorkflowTemplateColumns) + " FROM workflow_templates " + std::string(rest);
}

// Errors come back without a prefix; each caller adds the one its header comment promises.
Result<model::WorkflowTemplate> scan_template(const db::Row& row) {
  model::WorkflowTemplate t;
  std::string id;
  std::int64_t is_system = 0, is_default = 0;
  db::SQLiteTimeScanner created, updated;
  if (auto s = row.scan(id, t.name, t.description, t.agent_ids, t.transitions, t.checkpoints, t.estimated_time,
                        is_system, is_default, t.routable_teams, created, updated);
      !s) {
    return tl::unexpected(s.error());
  }
  t.id = db::read_id(id);
  // Only exactly 1 sets a flag.
  t.is_system = is_system == 1;
  t.is_default = is_default == 1;
  t.created_at = created.time;
  t.updated_at = updated.time;
  return t;
}

}  // namespace

Status WorkflowTemplateRepository::create(const ContextPtr& ctx, model::WorkflowTemplate& t) const {
  if (auto st = model::check_bounds(t); !st) return st;
  // Read once, outside the retried statement, so a rerun after a deadlock writes the same time,
  // and the row and the record agree.
  const auto now = clock_.now();
  // JSON goes in as text, so that json_each and LIKE read it as written.
  // The count's check and the insert are one statement (see the roles').
  auto r = db::retry_deadlocks(ctx, [&] {
    // The inner select yields exactly one row, the count, so the outer one gives either one row of
    // bound values or none. Were the cap 3, a table of 2 rows would pass 2 < 3 and gain the row,
    // while a table of 3 would insert nothing and raise no error.
    return base_.db.exec(ctx,
                         "INSERT INTO workflow_templates (id, name, description, agent_ids, transitions, "
                         "checkpoints, estimated_time, is_system, is_default, routable_teams, created_at, "
                         "updated_at) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
                         "FROM (SELECT COUNT(*) AS n FROM workflow_templates) AS c WHERE c.n < ?",
                         t.id.to_string(), t.name, t.description, t.agent_ids, t.transitions, t.checkpoints,
                         t.estimated_time, t.is_system, t.is_default, t.routable_teams, now, now,
                         static_cast<std::int64_t>(model::kMaxTeams));
  });
  if (!r) return fail_wrap("failed to create workflow template", r.error());
  // The statement ran but its WHERE let nothing through, which here only means the table is full.
  if (r->rows_affected == 0) return tl::unexpected(model::too_many_teams());
  t.created_at = now;
  t.updated_at = now;
  return {};
}

Result<model::WorkflowTemplate> WorkflowTemplateRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, select_all("WHERE id = ?"), id.to_string());
  if (!row) return fail_wrap("failed to find workflow template", row.error());
  auto t = scan_template(*row);
  if (!t) return fail_wrap("failed to find workflow template", t.error());
  return t;
}

Result<std::vector<model::WorkflowTemplate>> WorkflowTemplateRepository::find_all(const ContextPtr& ctx) const {
  auto rows = base_.db.query(ctx, select_all("ORDER BY created_at DESC"));
  if (!rows) return fail_wrap("failed to find workflow templates", rows.error());
  return detail::scan_all<model::WorkflowTemplate>(*rows, scan_template, "failed to scan workflow template");
}

Result<std::optional<Uuid>> WorkflowTemplateRepository::find_id_by_name(const ContextPtr& ctx,
                                                                        std::string_view name) const {
  // MySQL's `=` ignores trailing blanks: the few rows it lets through are
  // compared here, byte for byte.
  auto rows =
      base_.db.query(ctx, "SELECT id, name FROM workflow_templates WHERE name = ? ORDER BY created_at DESC", name);
  if (!rows) return fail_wrap("failed to find workflow templates", rows.error());
  // Rows arrive newest first, so the first exact match is the newest one. Asked for "Team", a
  // newer row named "Team " that MySQL let through is passed over for an older "Team".
  return detail::first_id_named(*rows, name, "failed to scan workflow template");
}

Result<std::vector<Uuid>> WorkflowTemplateRepository::list_ids(const ContextPtr& ctx) const {
  // Keep this order the same as find_all's, or a list paged through these ids would no longer
  // match the full one.
  auto rows = base_.db.query(ctx, "SELECT id FROM workflow_templates ORDER BY created_at DESC");
  if (!rows) return fail_wrap("failed to find workflow templates", rows.error());
  return detail::scan_ids(*rows, "failed to scan workflow template");
}

Result<std::vector<model::WorkflowTemplate>> WorkflowTemplateRepository::find_by_ids(const ContextPtr& ctx,
                                                                                    std::span<const Uuid> ids) const {
  // The result follows the order of `ids`, not created_at, so the select is handed over without an
  // ORDER BY.
  auto found = detail::find_in_order<model::WorkflowTemplate>(base_.db, ctx, select_all(""), ids, scan_template,
                                                              "failed to scan workflow template");
  if (!found) return fail_wrap("failed to find workflow templates", found.error());
  return found;
}

Status WorkflowTemplateRepository::update(const ContextPtr& ctx, model::WorkflowTemplate& t) const {
  // Set before the bounds are checked, so the record carries the new time even when it is refused
  // and nothing is written.
  t.updated_at = clock_.now();
  if (auto st = model::check_bounds(t); !st) return st;
  auto r = base_.db.exec(ctx,
                         "UPDATE workflow_templates SET name = ?, description = ?, agent_ids = ?, transitions = ?, "
                         "checkpoints = ?, estimated_time = ?, routable_teams = ?, updated_at = ? WHERE id = ?",
                         t.name, t.description, t.agent_ids, t.transitions, t.checkpoints, t.estimated_time,
                         t.routable_teams, t.updated_at, t.id.to_string());
  // The number of rows touched is not looked at; a caller that must know whether the id exists has
  // to look it up itself.
  if (!r) return fail_wrap("failed to update workflow template", r.error());
  return {};
}

Status WorkflowTemplateRepository::remove(const ContextPtr& ctx, const Uuid& id) const {
  // Bound three times below, once for the row itself and once for each table that may name it.
  const std::string key = id.to_string();
  auto r = base_.db.exec(ctx,
                         "DELETE FROM workflow_templates WHERE id = ? AND is_system = 0 "
                         "AND NOT EXISTS (SELECT 1 FROM projects WHERE workflow_template_id = ?) "
                         "AND NOT EXISTS (SELECT 1 FROM threads WHERE workflow_template_id = ?)",
                         key, key, key);
  if (!r) return fail_wrap("failed to delete workflow template", r.error());
  // No row deleted has four possible causes: no such id, a system template, a project naming it,
  // or a thread naming it. The statement can't say which; the two reference counts below help the
  // caller tell the last two apart.
  if (r->rows_affected == 0) return fail(ErrorKind::NotFound, "cannot delete system template or template not found");
  return {};
}

Result<model::WorkflowTemplate> WorkflowTemplateRepository::get_default(const ContextPtr& ctx) const {
  // Without an ORDER BY the database picks among several flagged rows. set_default leaves one at
  // most, but create stores the flag as given and clears no other.
  auto row = base_.db.query_one(ctx, select_all("WHERE is_default = 1 LIMIT 1"));
  if (!row) return fail_wrap("no default workflow template found", row.error());
  auto t = scan_template(*row);
  if (!t) return fail_wrap("no default workflow template found", t.error());
  return t;
}

Status WorkflowTemplateRepository::set_default(const ContextPtr& ctx, const Uuid& id) const {
  // The order matters: clearing second would wipe the flag just set. With A as default, a switch
  // to B first leaves no default, then flags B; if B has no row, the early return rolls back and A
  // is the default again. Other connections don't see the state between once the whole is
  // committed together.
  auto tx = base_.db.begin(ctx);
  if (!tx) return fail_wrap("failed to begin transaction", tx.error());
  // Rolled back by the transaction's destructor on every early return.
  if (auto r = tx->exec(ctx, "UPDATE workflow_templates SET is_default = 0"); !r) {
    return fail_wrap("failed to clear default flags", r.error());
  }
  auto r = tx->exec(ctx, "UPDATE workflow_templates SET is_default = 1 WHERE id = ?", id.to_string());
  if (!r) return fail_wrap("failed to set default", r.error());
  // The first update has already set the flag to 0, so this one changes a present row even when it
  // was the default before. Zero rows therefore means a missing id, also on a store that counts
  // only changed rows.
  if (r->rows_affected == 0) return fail(ErrorKind::NotFound, "workflow template not found: " + id.to_string());
  if (auto c = tx->commit(); !c) return fail_wrap("failed to commit transaction", c.error());
  return {};
}

// A table name can't be a bound parameter, so `table` is pasted into the SQL. Pass only fixed
// names, as the two callers below do.
Result<std::int64_t> WorkflowTemplateRepository::count_naming(const ContextPtr& ctx, std::string_view table,
                                                              std::string_view failure, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE workflow_template_id = ?",
                                id.to_string());
  if (!row) return fail_wrap(failure, row.error());
  auto n = row->get<std::int64_t>(0);
  if (!n) return fail_wrap(failure, n.error());
  return n;
}

// Looks at the same column as remove's guard, but in a statement of its own, so the number may be
// outdated by the time a delete runs.
Result<std::int64_t> WorkflowTemplateRepository::count_project_references(const ContextPtr& ctx, const Uuid& id) const {
  return count_naming(ctx, "projects", "failed to count project references", id);
}

Result<std::int64_t> WorkflowTemplateRepository::count_thread_references(const ContextPtr& ctx, const Uuid& id) const {
  return count_naming(ctx, "threads", "failed to count thread references", id);
}

Result<std::vector<model::WorkflowTemplate>> WorkflowTemplateRepository::find_by_agent_id(const ContextPtr& ctx,
                                                                                          const Uuid& agent_id) const {
  const std::string id = agent_id.to_string();
  const std::string agent_ids = detail::json_text(base_.db_type, "agent_ids");
  // The JSON table function answers exactly; databases without it (MySQL),
  // and arrays it cannot read, fall back to a text match on the quoted id.
  // A failure while stepping counts as a failure too: otherwise one damaged
  // row would silently cut the list short.
  if (base_.db_type == "sqlite") {
    // json_each gives one row per array element, so a role listed twice would return its template
    // twice without DISTINCT. The `t.` prefixes are needed because json_each has an `id` column of
    // its own.
    auto rows = base_.db.query(ctx,
                               "SELECT DISTINCT t.id, t.name, t.description, t.agent_ids, t.transitions, "
                               "t.checkpoints, t.estimated_time, t.is_system, t.is_default, t.routable_teams, "
                               "t.created_at, t.updated_at FROM workflow_templates t, json_each(" +
                                   detail::json_text(base_.db_type, "t.agent_ids") + ") WHERE json_each.value = ?",
                               id);
    if (rows && !rows->step_error()) {
      return detail::scan_all<model::WorkflowTemplate>(*rows, scan_template, "failed to scan workflow template");
    }
  }
  // The quotes tie the match to a whole JSON string, so the id inside a longer string is not taken
  // for it. A UUID's text holds no `%` or `_`, so nothing needs escaping.
  const std::string pattern = "%\"" + id + "\"%";
  auto rows = base_.db.query(ctx, select_all("WHERE " + agent_ids + " LIKE ?"), pattern);
  if (!rows) return fail_wrap("failed to find workflow templates by agent id", rows.error());
  return detail::scan_all<model::WorkflowTemplate>(*rows, scan_template, "failed to scan workflow template");
}

}  // namespace orbana::repo
