/*
 * Stores projects and reads them back through one shared column list and one row reader, so the
 * two must agree in order and number. Writes check the text bounds first and then run a single
 * statement, except for deletion, which removes a project, its threads and their messages inside
 * one transaction. Listings sort by creation time and then id, both descending, which gives full
 * lists, pages and id lists the same order. Database errors are wrapped with the failed action,
 * while bound errors pass through as they are.
 */
#include "repo/project_repository.h"

#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/catalogue_rows.h"

namespace orbana::repo {

namespace {

// A macro rather than a constant, so that it joins the neighbouring SQL literals at compile time.
// The order is the one read_project scans; get_by_thread_id repeats the list with a table prefix
// and must be changed along with it.
#define PROJECT_COLUMNS                                                                                       \
  "id, name, description, type, mode, status, local_path, git_repo, config, workflow_template_id, created_at, " \
  "updated_at"

// Fills a record owned by the caller. After an error p may be partly filled, so callers drop it.
Status read_project(const db::Row& row, model::Project& p) {
  std::string id;
  std::optional<std::string> template_id;
  db::SQLiteTimeScanner created, updated;
  if (auto s = row.scan(id, p.name, p.description, p.type, p.mode, p.status, p.local_path, p.repository_url, p.config,
                        template_id, created, updated);
      !s) {
    return s;
  }
  p.id = db::read_id(id);
  // Cleared first, so a record that is reused doesn't keep an earlier template when the column is
  // NULL.
  p.workflow_template_id.reset();
  if (template_id) p.workflow_template_id = db::read_id(*template_id);
  p.created_at = created.time;
  p.updated_at = updated.time;
  return {};
}

// The project's texts against their bounds, before anything is written.
Status check_bounds(const model::Project& p) {
  // Absent optional texts are measured as empty strings. This affects only the check: the
  // statements bind the optionals themselves, so NULL is still stored.
  return model::check_texts("projects", {{"description", p.description.value_or("")},
                                         {"local_path", p.local_path},
                                         {"git_repo", p.repository_url.value_or("")},
                                         {"config", p.config.value_or("")}});
}

Result<std::vector<model::Project>> read_projects(const db::Rows& rows) {
  std::vector<model::Project> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // Each record is built in place at the end of the vector. One unreadable row fails the whole
    // read, and the partly filled vector is discarded.
    if (auto s = read_project(row, out.emplace_back()); !s) return fail_wrap("failed to scan project", s.error());
  }
  return out;
}

}  // namespace

// The id must already be set by the caller, unlike in MarketRepository::create, which makes its
// own.
Status ProjectRepository::create(const ContextPtr& ctx, model::Project& p) const {
  if (auto st = check_bounds(p); !st) return st;
  const auto now = clock_.now();
  auto r = base_.db.exec(ctx,
                         "INSERT INTO projects (id, name, description, type, mode, status, local_path, git_repo, "
                         "config, workflow_template_id, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         p.id.to_string(), p.name, p.description, p.type, p.mode, p.status, p.local_path,
                         p.repository_url, p.config, db::id_or_null(p.workflow_template_id), now, now);
  if (!r) return fail_wrap("failed to create project", r.error());
  p.created_at = now;
  p.updated_at = now;
  return {};
}

Result<model::Project> ProjectRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, "SELECT " PROJECT_COLUMNS " FROM projects WHERE id = ?",
                                id.to_string());
  // A missing row stays an error here, unlike in the market lookup, so no optional is needed in
  // the result.
  if (!row) return fail_wrap("failed to find project", row.error());
  model::Project p;
  if (auto s = read_project(*row, p); !s) return fail_wrap("failed to find project", s.error());
  return p;
}

Result<std::vector<model::Project>> ProjectRepository::find_all(const ContextPtr& ctx, std::int64_t limit,
                                                                std::int64_t offset) const {
  // The id breaks ties between equal times, so pages neither repeat nor skip rows.
  auto rows = base_.db.query(
      ctx, "SELECT " PROJECT_COLUMNS " FROM projects ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
      limit, offset);
  if (!rows) return fail_wrap("failed to find projects", rows.error());
  return read_projects(*rows);
}

Result<std::vector<Uuid>> ProjectRepository::newest_ids(const ContextPtr& ctx, std::int64_t limit) const {
  // Must keep the ORDER BY of find_all, or the ids would no longer match that method's first page.
  auto rows = base_.db.query(ctx, "SELECT id FROM projects ORDER BY created_at DESC, id DESC LIMIT ?", limit);
  if (!rows) return fail_wrap("failed to find projects", rows.error());
  return detail::scan_ids(*rows, "failed to scan project");
}

Result<std::vector<model::Project>> ProjectRepository::find_by_ids(const ContextPtr& ctx,
                                                                   std::span<const Uuid> ids) const {
  // The statement stops after the table name, with a trailing space, because the helper adds the
  // part that selects the ids.
  auto found = detail::find_in_order<model::Project>(
      base_.db, ctx, "SELECT " PROJECT_COLUMNS " FROM projects ", ids,
      [](const db::Row& row) -> Result<model::Project> {
        model::Project p;
        if (auto s = read_project(row, p); !s) return tl::unexpected(s.error());
        return p;
      },
      "failed to scan project");
  if (!found) return fail_wrap("failed to find projects", found.error());
  return found;
}

Result<std::vector<model::Project>> ProjectRepository::list_all(const ContextPtr& ctx) const {
  auto rows =
      base_.db.query(ctx, "SELECT " PROJECT_COLUMNS " FROM projects ORDER BY created_at DESC, id DESC");
  if (!rows) return fail_wrap("failed to list projects", rows.error());
  return read_projects(*rows);
}

Status ProjectRepository::update(const ContextPtr& ctx, model::Project& p) const {
  // Set before the bounds check, so even a refused record comes back with a new updated_at. The
  // same value is then bound in the statement, so record and row agree on success.
  p.updated_at = clock_.now();
  if (auto st = check_bounds(p); !st) return st;
  auto r = base_.db.exec(ctx,
                         "UPDATE projects SET name = ?, description = ?, type = ?, mode = ?, status = ?, "
                         "local_path = ?, git_repo = ?, config = ?, workflow_template_id = ?, updated_at = ? "
                         "WHERE id = ?",
                         p.name, p.description, p.type, p.mode, p.status, p.local_path, p.repository_url, p.config,
                         db::id_or_null(p.workflow_template_id), p.updated_at, p.id.to_string());
  if (!r) return fail_wrap("failed to update project", r.error());
  return {};
}

Status ProjectRepository::remove(const ContextPtr& ctx, const Uuid& id, std::vector<Uuid>* removed_threads) const {
  const std::string key = id.to_string();
  // Collected in a local and handed over only after the commit, so a failed call leaves the
  // caller's vector as it was.
  std::vector<Uuid> threads;
  // Every return before the commit abandons the transaction, which leaves projects, threads and
  // messages in place.
  auto tx = base_.db.begin(ctx);
  if (!tx) return fail_wrap("failed to delete project", tx.error());
  // Threads without a project store the nil id in project_id. Without this test, removing the nil
  // id would match all of them and delete their messages as well.
  if (!id.is_nil()) {
    // The ids have to be read before the deletes, since afterwards nothing tells which threads
    // belonged to the project.
    auto rows = tx->query(ctx, "SELECT id FROM threads WHERE project_id = ?", key);
    if (!rows) return fail_wrap("failed to delete project", rows.error());
    // A read that broke off midway would give a short list, and the deletes below would then
    // remove threads the caller is never told about.
    if (rows->step_error()) return fail_wrap("failed to delete project", *rows->step_error());
    for (const auto& row : *rows) {
      std::string thread_id;
      if (auto s = row.scan(thread_id); !s) return fail_wrap("failed to delete project", s.error());
      threads.push_back(db::read_id(thread_id));
    }
    // Messages go before threads because both subqueries find them through the thread rows. With
    // the threads deleted first, the subqueries would match nothing and the messages would be left
    // behind.
    for (const char* sql : {"DELETE FROM messages WHERE thread_id IN (SELECT id FROM threads WHERE project_id = ?)",
                            "DELETE FROM waiting_messages WHERE thread_id IN (SELECT id FROM threads WHERE project_id = ?)"}) {
      if (auto r = tx->exec(ctx, sql, key); !r) return fail_wrap("failed to delete project", r.error());
    }
    if (auto r = tx->exec(ctx, "DELETE FROM threads WHERE project_id = ?", key); !r) {
      return fail_wrap("failed to delete project", r.error());
    }
  }
  if (auto r = tx->exec(ctx, "DELETE FROM projects WHERE id = ?", key); !r) {
    return fail_wrap("failed to delete project", r.error());
  }
  if (auto c = tx->commit(); !c) return fail_wrap("failed to delete project", c.error());
  // Replaces the earlier contents of the vector. For the nil id, or a project without threads, it
  // becomes empty.
  if (removed_threads != nullptr) *removed_threads = std::move(threads);
  return {};
}

Result<model::Project> ProjectRepository::get_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const {
  // The columns are written out with the p prefix because the joined tables both have an id
  // column. An inner join yields no row when either the thread or its project is missing, so both
  // cases give the same NotFound error.
  auto row = base_.db.query_one(
      ctx,
      "SELECT p.id, p.name, p.description, p.type, p.mode, p.status, p.local_path, p.git_repo, p.config, "
      "p.workflow_template_id, p.created_at, p.updated_at "
      "FROM projects p JOIN threads t ON t.project_id = p.id WHERE t.id = ?",
      thread_id.to_string());
  if (!row) return fail_wrap("failed to find project by thread", row.error());
  model::Project p;
  if (auto s = read_project(*row, p); !s) return fail_wrap("failed to find project by thread", s.error());
  return p;
}

}  // namespace orbana::repo
