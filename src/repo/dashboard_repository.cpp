/*
 * Builds the dashboard's SELECT statements, runs them through base_ and copies the rows into plain
 * structs. The helpers supply the parts that vary: the total to count, the tables of an asset
 * kind, a placeholder list with its arguments, and the two bounds of a day. List methods return
 * the query's error or go row by row and drop a row that does not scan. Methods given ids return
 * early when there are none, because MySQL rejects "IN ()". Nothing is kept between calls, and two
 * macros hold the wording that several queries must share.
 */
#include "repo/dashboard_repository.h"

#include <algorithm>
#include <cstdio>


namespace orbana::repo {

// The threads with an agent running, each once. Only threads that exist:
// the list shows each one, so the count must not see others.
#define RUNNING_THREADS                                                                    \
  "SELECT DISTINCT ai.thread_id FROM agent_invocations ai JOIN threads t ON t.id = ai.thread_id " \
  "WHERE ai.status = 'running'"

namespace {

// Each text is a literal, the one with RUNNING_THREADS included, since adjacent literals are
// joined at compile time. The view therefore never dangles.
std::string_view total_sql(DashboardTotal what) {
  switch (what) {
    case DashboardTotal::Projects:
      return "SELECT COUNT(*) FROM projects";
    case DashboardTotal::ActiveThreads:
      // MySQL requires a name for a subquery in FROM, hence running_threads.
      return "SELECT COUNT(*) FROM (" RUNNING_THREADS ") running_threads";
    case DashboardTotal::WorkflowTemplates:
      return "SELECT COUNT(*) FROM workflow_templates";
    case DashboardTotal::AgentConfigs:
      return "SELECT COUNT(*) FROM agent_configs";
    case DashboardTotal::Skills:
      return "SELECT COUNT(*) FROM skills";
    case DashboardTotal::Commands:
      return "SELECT COUNT(*) FROM commands";
    case DashboardTotal::Subagents:
      return "SELECT COUNT(*) FROM subagents";
    case DashboardTotal::Rules:
      return "SELECT COUNT(*) FROM rules";
  }
  // Reached only by a value outside the enum, which then counts as 0. With no default label, a
  // compiler can warn when a new total lacks its case.
  return "SELECT 0";
}

// These texts become part of the SQL itself, so they must stay literals and never carry a caller's
// input.
struct KindSql {
  std::string_view type;       // the kind's text in the counting query
  std::string_view bindings;   // its binding table
  std::string_view names_sql;  // its names query, without the IN list
};

// The enum value is the index into the table, so the rows must keep the order in which AssetKind
// declares its values: Commands is 1 and takes the second row. A new kind needs a row here and an
// entry in kAssetKinds. The table is static, which keeps the returned reference valid.
const KindSql& kind_sql(AssetKind kind) {
  static const KindSql kinds[] = {
      {"skills", "agent_skill_bindings",
       "SELECT asb.agent_role_id, s.name FROM agent_skill_bindings asb JOIN skills s ON asb.skill_id = s.id "
       "WHERE asb.agent_role_id IN "},
      {"commands", "agent_command_bindings",
       "SELECT acb.agent_role_id, c.name FROM agent_command_bindings acb JOIN commands c ON acb.command_id = c.id "
       "WHERE acb.agent_role_id IN "},
      {"subagents", "agent_subagent_bindings",
       "SELECT asb.agent_role_id, s.name FROM agent_subagent_bindings asb JOIN subagents s ON asb.subagent_id = s.id "
       "WHERE asb.agent_role_id IN "},
      {"rules", "agent_rule_bindings",
       "SELECT arb.agent_role_id, r.name FROM agent_rule_bindings arb JOIN rules r ON arb.rule_id = r.id "
       "WHERE arb.agent_role_id IN "},
  };
  return kinds[static_cast<std::size_t>(kind)];
}

// The way back from the type column of count_assets to the enum; a text that no kind uses gives
// nothing.
std::optional<AssetKind> kind_of(std::string_view type) {
  for (AssetKind k : kAssetKinds) {
    if (kind_sql(k).type == type) return k;
  }
  return std::nullopt;
}

// "(?,?,?)" for n ids.
std::string in_list(std::size_t n) {
  // Only placeholders go into the text; the ids travel separately as arguments. For n = 0 this
  // would give "()", which the callers avoid by returning first.
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

// The ids as arguments, `times` times over; the views borrow from `ids`.
std::vector<db::Arg> id_args(const std::vector<std::string>& ids, std::size_t times = 1) {
  // The full list is repeated, not each id: {a, b} twice gives a, b, a, b, the order in which a
  // query with two IN lists takes them. The ids must outlive the query that uses the result.
  std::vector<db::Arg> args;
  args.reserve(ids.size() * times);
  for (std::size_t t = 0; t < times; ++t) {
    for (const auto& id : ids) args.emplace_back(id);
  }
  return args;
}

// Zero padding gives every date up to year 9999 the same ten characters, so comparing the texts
// compares the dates. The buffer has room for those and the terminator.
std::string date_text(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The bounds of a creation time on `day`, for "column >= ? AND column < ?",
// which an index on the column can serve. MySQL holds date-times: the day's
// midnight up to the next one. SQLite holds text whose every stored form
// opens with the local date: the texts that begin with it sort from the date
// itself up to the date with its last digit raised by one.
std::pair<std::string, std::string> day_bounds(std::string_view db_type, std::chrono::year_month_day day) {
  std::string from = date_text(day);
  // Going through sys_days carries over month and year ends: 2026-02-28 gives an upper bound of
  // 2026-03-01.
  if (db_type == "mysql") return {std::move(from), date_text(std::chrono::sys_days(day) + std::chrono::days(1))};
  std::string to = from;
  // For 2026-03-01 the bound is "2026-03-02". For 2026-03-09 it is "2026-03-0:", as ':' follows
  // '9' in ASCII: every text starting with 2026-03-09 sorts below it, and "2026-03-10" sorts above
  // it because '1' is greater than '0'. No date arithmetic is needed, as the bound only has to
  // sort correctly.
  ++to.back();
  return {std::move(from), std::move(to)};
}

// Ids of one column, each once where the query says DISTINCT.
Result<std::vector<std::string>> read_ids(Result<db::Rows> rows) {
  // Takes the query's result directly, so a caller can pass the call itself and a failed query
  // comes out unchanged.
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string id;
    if (row.scan(id)) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

Result<std::int64_t> DashboardRepository::count(const ContextPtr& ctx, DashboardTotal what) const {
  // COUNT gives one row even for an empty table, so zero is a value here and not a missing row.
  auto row = base_.db.query_one(ctx, total_sql(what));
  if (!row) return tl::unexpected(row.error());
  return row->get<std::int64_t>(0);
}

// COUNT(*) rather than COUNT of the joined id: the ids are never NULL, and
// the count is then read from the index alone.
Result<std::vector<AgentUsage>> DashboardRepository::top_agents_on(const ContextPtr& ctx,
                                                                   std::chrono::year_month_day day, int limit) const {
  // The day is half open, so a row at midnight belongs to the day it begins and is never counted
  // on two days. The inner join leaves out roles without a matching invocation. Equal counts have
  // no further order.
  const auto [from, to] = day_bounds(base_.db_type, day);
  auto rows = base_.db.query(ctx,
                             "SELECT ac.id, ac.name, ac.is_default, COUNT(*) AS count FROM agent_configs ac "
                             "JOIN agent_invocations ai ON ai.agent_config_id = ac.id "
                             "AND ai.created_at >= ? AND ai.created_at < ? "
                             "GROUP BY ac.id, ac.name, ac.is_default ORDER BY count DESC LIMIT ?",
                             from, to, limit);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<AgentUsage> out;
  for (const auto& row : *rows) {
    AgentUsage u;
    // The fields must follow the order of the SELECT columns, because scan matches them by
    // position.
    if (row.scan(u.id, u.name, u.is_default, u.count)) out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<WorkflowUsage>> DashboardRepository::top_workflows_on(const ContextPtr& ctx,
                                                                         std::chrono::year_month_day day,
                                                                         int limit) const {
  // Counts by the team bound to the thread itself; the project's team, which comes first in the
  // queries on running threads, plays no part here.
  const auto [from, to] = day_bounds(base_.db_type, day);
  auto rows = base_.db.query(ctx,
                             "SELECT wt.id, wt.name, wt.is_system, COUNT(*) AS count FROM workflow_templates wt "
                             "JOIN threads t ON t.workflow_template_id = wt.id "
                             "AND t.created_at >= ? AND t.created_at < ? "
                             "GROUP BY wt.id, wt.name, wt.is_system ORDER BY count DESC LIMIT ?",
                             from, to, limit);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<WorkflowUsage> out;
  for (const auto& row : *rows) {
    WorkflowUsage u;
    if (row.scan(u.id, u.name, u.is_system, u.count)) out.push_back(std::move(u));
  }
  return out;
}

// Reads ids alone, so a caller can cut a page out of the full order and pass only that part to
// find_workflows.
Result<std::vector<Uuid>> DashboardRepository::workflow_ids(const ContextPtr& ctx) const {
  auto rows = base_.db.query(ctx, "SELECT id FROM workflow_templates ORDER BY is_system DESC, updated_at DESC");
  if (!rows) return tl::unexpected(rows.error());
  std::vector<Uuid> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string id;
    if (row.scan(id)) out.push_back(db::read_id(id));
  }
  return out;
}

Result<std::vector<WorkflowSummary>> DashboardRepository::find_workflows(const ContextPtr& ctx,
                                                                        std::span<const Uuid> ids) const {
  std::vector<WorkflowSummary> out;
  if (ids.empty()) return out;
  // Needed twice: the query arguments borrow these strings, and the result is put into their order
  // afterwards. They must live through both.
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const Uuid& id : ids) texts.push_back(id.to_string());
  auto rows = base_.db.query_args(ctx,
                                  "SELECT id, name, description, is_system, agent_ids, updated_at FROM "
                                  "workflow_templates WHERE id IN " + in_list(texts.size()),
                                  id_args(texts));
  if (!rows) return tl::unexpected(rows.error());
  std::vector<WorkflowSummary> found;
  for (const auto& row : *rows) {
    WorkflowSummary w;
    if (row.scan(w.id, w.name, w.description, w.is_system, w.agent_ids, w.updated_at)) found.push_back(std::move(w));
  }
  out.reserve(found.size());
  // IN says nothing about row order, so the rows are put back into the order asked: for C, A, B
  // with rows A and C the result is C, A. The ids are compared as text, so stored ids must be
  // spelled as to_string() spells them.
  for (const auto& id : texts) {
    const auto it = std::find_if(found.begin(), found.end(), [&](const WorkflowSummary& w) { return w.id == id; });
    if (it != found.end()) out.push_back(std::move(*it));
  }
  return out;
}

// Rows come in the database's order and ids without a row leave no gap, so match the results by id
// and not by position.
Result<std::vector<AgentBasics>> DashboardRepository::find_agents(const ContextPtr& ctx,
                                                                  const std::vector<std::string>& ids) const {
  std::vector<AgentBasics> out;
  if (ids.empty()) return out;
  auto rows = base_.db.query_args(ctx, "SELECT id, name, role FROM agent_configs WHERE id IN " + in_list(ids.size()),
                                  id_args(ids));
  if (!rows) return tl::unexpected(rows.error());
  for (const auto& row : *rows) {
    AgentBasics a;
    if (row.scan(a.id, a.name, a.role)) out.push_back(std::move(a));
  }
  return out;
}

// Joins one grouped SELECT per kind into a single statement. Each part carries its kind as a
// constant type column, the only thing that tells the rows apart once they are combined.
Result<std::vector<AssetCount>> DashboardRepository::count_assets(const ContextPtr& ctx,
                                                                  const std::vector<std::string>& ids) const {
  std::vector<AssetCount> out;
  if (ids.empty()) return out;
  const std::string in = in_list(ids.size());
  std::string sql;
  for (AssetKind k : kAssetKinds) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "SELECT '" + std::string(kind_sql(k).type) + "' as type, agent_role_id, COUNT(*) as count FROM " +
           std::string(kind_sql(k).bindings) + " WHERE agent_role_id IN " + in + " GROUP BY agent_role_id";
  }
  // Every part has its own IN list, so the ids are bound once per kind: 3 ids and 4 kinds fill 12
  // placeholders. Both numbers come from kAssetKinds and stay in step when it grows.
  auto rows = base_.db.query_args(ctx, sql, id_args(ids, std::size(kAssetKinds)));
  if (!rows) return tl::unexpected(rows.error());
  for (const auto& row : *rows) {
    std::string type;
    AssetCount c;
    // The type is read into a local text first and turned into the enum below, because AssetCount
    // holds only the kind.
    if (!row.scan(type, c.agent_id, c.count)) continue;
    const auto kind = kind_of(type);
    if (!kind) continue;
    c.kind = *kind;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<AssetName>> DashboardRepository::asset_names(const ContextPtr& ctx, AssetKind kind,
                                                                const std::vector<std::string>& ids) const {
  std::vector<AssetName> out;
  if (ids.empty()) return out;
  // The names query ends in "IN ", ready for the list. It joins the asset table, so a binding
  // whose asset is gone gives no name, while count_assets counts the bindings alone.
  auto rows =
      base_.db.query_args(ctx, std::string(kind_sql(kind).names_sql) + in_list(ids.size()), id_args(ids));
  if (!rows) return tl::unexpected(rows.error());
  for (const auto& row : *rows) {
    AssetName n;
    if (row.scan(n.agent_id, n.name)) out.push_back(std::move(n));
  }
  return out;
}

// The team that works on thread t: its project's (p) wins over the
// thread's own binding, as the engine picks it.
#define WORKING_TEAM "COALESCE(p.workflow_template_id, t.workflow_template_id)"

Result<std::vector<std::string>> DashboardRepository::active_workflow_ids(const ContextPtr& ctx) const {
  // A project team P beats a thread team T; without a project, or with one that has no team, T is
  // used. The LEFT JOIN keeps threads that have no project, and the last condition drops those
  // with no team at all, so every id can be read as plain text.
  return read_ids(base_.db.query(ctx,
                                 "SELECT DISTINCT " WORKING_TEAM " FROM threads t "
                                 "LEFT JOIN projects p ON t.project_id = p.id "
                                 "JOIN agent_invocations ai ON ai.thread_id = t.id "
                                 "WHERE ai.status = 'running' AND " WORKING_TEAM " IS NOT NULL"));
}

Result<std::vector<std::string>> DashboardRepository::running_thread_ids(const ContextPtr& ctx) const {
  // Uses the same text as the ActiveThreads total, so the number shown and the list follow one
  // rule.
  return read_ids(base_.db.query(ctx, RUNNING_THREADS));
}

Result<ActiveThread> DashboardRepository::find_thread(const ContextPtr& ctx, const std::string& id) const {
  // Both LEFT JOINs keep the thread when its project or team has no row; the names are then NULL
  // and end up as empty optionals.
  auto row = base_.db.query_one(ctx,
                                "SELECT t.id, t.project_id, t.name, t.status, t.current_phase, " WORKING_TEAM ", "
                                "t.created_at, t.updated_at, p.name, wt.name FROM threads t "
                                "LEFT JOIN projects p ON t.project_id = p.id "
                                "LEFT JOIN workflow_templates wt ON " WORKING_TEAM " = wt.id WHERE t.id = ?",
                                id);
  if (!row) return tl::unexpected(row.error());
  ActiveThread t;
  // The team id is the sixth column and the two names are the last; keep this list and the SELECT
  // in step. A scan failure is returned here and not skipped, since this one row is the whole
  // answer.
  if (auto s = row->scan(t.id, t.project_id, t.name, t.status, t.current_phase, t.workflow_template_id, t.created_at,
                         t.updated_at, t.project_name, t.workflow_name);
      !s) {
    return tl::unexpected(s.error());
  }
  return t;
}

#undef WORKING_TEAM

Result<std::vector<std::optional<std::string>>> DashboardRepository::running_agent_names(
    const ContextPtr& ctx, const std::string& thread_id) const {
  // There is no DISTINCT, so an agent with two running invocations is listed twice.
  auto rows = base_.db.query(ctx, "SELECT agent_name FROM agent_invocations WHERE thread_id = ? AND status = 'running'",
                             thread_id);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::optional<std::string>> out;
  for (const auto& row : *rows) {
    // An invocation without a name stays in the list as an empty optional, which keeps one entry
    // for each running invocation.
    std::optional<std::string> name;
    if (row.scan(name)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace orbana::repo
