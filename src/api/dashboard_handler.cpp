#include "api/dashboard_handler.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "api/api_common.h"
#include "base/context.h"
#include "db/time_forms.h"
#include "model/workflow_template.h"

namespace orbana::api {
namespace {

constexpr std::chrono::seconds kQueryLimit{10};

struct Deadline {
  ContextPtr ctx;
  CancelFn cancel;
  explicit Deadline(std::chrono::nanoseconds d) { std::tie(ctx, cancel) = with_timeout(background(), d); }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

// The server's local date, "YYYY-MM-DD".
std::string local_today() {
  return db::format_local_datetime(std::chrono::system_clock::now()).substr(0, 10);
}

// "<column> was created on the date bound next". SQLite holds times as
// text in forms its DATE() cannot read ("2026-03-01 10:00:00.5 +0800 CST"),
// but every stored form opens with the local date.
std::string created_on(const db::Database& db, std::string_view column) {
  if (db.type() == "sqlite") return "substr(" + std::string(column) + ", 1, 10) = ?";
  return "DATE(" + std::string(column) + ") = ?";
}

std::int64_t count(db::Database& db, const ContextPtr& ctx, std::string_view sql) {
  auto row = db.query_one(ctx, sql);
  if (!row) return 0;
  auto n = row->get<std::int64_t>(0);
  return n ? *n : 0;
}

// "?,?,?" for n ids.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The ids as arguments, `times` times over; the views borrow from `ids`.
std::vector<db::Arg> id_args(const std::vector<std::string>& ids, int times = 1) {
  std::vector<db::Arg> args;
  args.reserve(ids.size() * static_cast<std::size_t>(times));
  for (int t = 0; t < times; ++t) {
    for (const auto& id : ids) args.emplace_back(id);
  }
  return args;
}

Json top_agents(db::Database& db, const ContextPtr& ctx, const std::string& today) {
  Json out = Json::array();
  const std::string sql =
      "SELECT ac.id, ac.name, ac.is_default, COUNT(ai.id) AS count FROM agent_configs ac "
      "JOIN agent_invocations ai ON ai.agent_config_id = ac.id AND " +
      created_on(db, "ai.created_at") +
      " GROUP BY ac.id, ac.name, ac.is_default ORDER BY count DESC LIMIT 5";
  auto rows = db.query(ctx, sql, today);
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string id, name;
    bool is_default = false;
    std::int64_t n = 0;
    if (!row.scan(id, name, is_default, n)) continue;
    Json j = Json::object();
    j["agentId"] = std::move(id);
    j["agentName"] = std::move(name);
    j["count"] = n;
    j["isDefault"] = is_default;
    out.push_back(std::move(j));
  }
  return out;
}

Json top_workflows(db::Database& db, const ContextPtr& ctx, const std::string& today) {
  Json out = Json::array();
  const std::string sql =
      "SELECT wt.id, wt.name, wt.is_system, COUNT(t.id) AS count FROM workflow_templates wt "
      "JOIN threads t ON t.workflow_template_id = wt.id AND " +
      created_on(db, "t.created_at") +
      " GROUP BY wt.id, wt.name, wt.is_system ORDER BY count DESC LIMIT 5";
  auto rows = db.query(ctx, sql, today);
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string id, name;
    bool is_system = false;
    std::int64_t n = 0;
    if (!row.scan(id, name, is_system, n)) continue;
    Json j = Json::object();
    j["workflowId"] = std::move(id);
    j["workflowName"] = std::move(name);
    j["count"] = n;
    j["isSystem"] = is_system;
    out.push_back(std::move(j));
  }
  return out;
}

// ---- workflows with their agents' assets --------------------------------------

constexpr std::string_view kKinds[] = {"skills", "commands", "subagents", "rules"};
constexpr std::size_t kKindCount = std::size(kKinds);

struct AgentAssets {
  std::string name;
  std::string role;
  std::int64_t counts[kKindCount] = {};
  std::optional<std::vector<std::string>> names[kKindCount];
};

struct WorkflowRow {
  std::string id, name, description, updated_at;
  bool is_system = false;
  std::vector<std::string> agent_ids;
};

std::size_t kind_index(std::string_view kind) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (kKinds[i] == kind) return i;
  }
  return kKindCount;
}

// Lookups 1 to 3 over the distinct agent ids, filling `agents` for the ids
// found; an id missing afterwards is an agent role that no longer exists.
void look_up_agents(db::Database& db, const ContextPtr& ctx, const std::vector<std::string>& ids,
                    std::unordered_map<std::string, AgentAssets>& agents, std::unordered_set<std::string>& known) {
  const std::string in = "(" + placeholders(ids.size()) + ")";
  const auto args = id_args(ids);

  if (auto rows = db.query_args(ctx, "SELECT id, name, role FROM agent_configs WHERE id IN " + in, args)) {
    for (const auto& row : *rows) {
      std::string id, name, role;
      if (!row.scan(id, name, role)) continue;
      auto& a = agents[id];
      a.name = std::move(name);
      a.role = std::move(role);
      known.insert(std::move(id));
    }
  }

  static constexpr std::string_view kBindingTables[] = {"agent_skill_bindings", "agent_command_bindings",
                                                        "agent_subagent_bindings", "agent_rule_bindings"};
  std::string counts_sql;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (i > 0) counts_sql += " UNION ALL ";
    counts_sql += "SELECT '" + std::string(kKinds[i]) + "' as type, agent_role_id, COUNT(*) as count FROM " +
                  std::string(kBindingTables[i]) + " WHERE agent_role_id IN " + in + " GROUP BY agent_role_id";
  }
  if (auto rows = db.query_args(ctx, counts_sql, id_args(ids, static_cast<int>(kKindCount)))) {
    for (const auto& row : *rows) {
      std::string kind, id;
      std::int64_t n = 0;
      if (!row.scan(kind, id, n)) continue;
      if (const std::size_t k = kind_index(kind); k < kKindCount) agents[id].counts[k] = n;
    }
  }

  static constexpr std::string_view kNameQueries[] = {
      "SELECT asb.agent_role_id, s.name FROM agent_skill_bindings asb JOIN skills s ON asb.skill_id = s.id "
      "WHERE asb.agent_role_id IN ",
      "SELECT acb.agent_role_id, c.name FROM agent_command_bindings acb JOIN commands c ON acb.command_id = c.id "
      "WHERE acb.agent_role_id IN ",
      "SELECT asb.agent_role_id, s.name FROM agent_subagent_bindings asb JOIN subagents s ON asb.subagent_id = s.id "
      "WHERE asb.agent_role_id IN ",
      "SELECT arb.agent_role_id, r.name FROM agent_rule_bindings arb JOIN rules r ON arb.rule_id = r.id "
      "WHERE arb.agent_role_id IN ",
  };
  for (std::size_t k = 0; k < kKindCount; ++k) {
    auto rows = db.query_args(ctx, std::string(kNameQueries[k]) + in, args);
    if (!rows) continue;
    for (const auto& row : *rows) {
      std::string id, name;
      if (!row.scan(id, name)) continue;
      auto& names = agents[id].names[k];
      if (!names) names.emplace();
      names->push_back(std::move(name));
    }
  }
}

std::unordered_set<std::string> active_workflow_ids(db::Database& db, const ContextPtr& ctx) {
  std::unordered_set<std::string> out;
  auto rows = db.query(ctx,
                       "SELECT DISTINCT t.workflow_template_id FROM threads t "
                       "JOIN agent_invocations ai ON ai.thread_id = t.id "
                       "WHERE ai.status = 'running' AND t.workflow_template_id IS NOT NULL");
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string id;
    if (row.scan(id)) out.insert(std::move(id));
  }
  return out;
}

Json names_json(const std::optional<std::vector<std::string>>& names) {
  return names ? to_json_array(*names) : Json();
}

}  // namespace

std::vector<std::string> parse_json_array(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty() || text == "[]" || text == "null") return out;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return out;
  const std::string_view trimmed = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return out;

  if (auto ids = model::parse_id_list(std::string(trimmed))) return std::move(*ids);

  // Not valid JSON (a trailing comma, say): take every quoted run.
  bool in_string = false;
  std::string current;
  for (char c : trimmed.substr(1, trimmed.size() - 2)) {
    if (c == '"') {
      if (in_string && !current.empty()) out.push_back(std::move(current));
      current.clear();
      in_string = !in_string;
    } else if (in_string) {
      current.push_back(c);
    }
  }
  if (in_string && !current.empty()) out.push_back(std::move(current));
  return out;
}

void DashboardHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/dashboard");
  g.get("/stats", [this](http::RequestContext& c) { get_stats(c); });
  g.get("/workflows-with-assets", [this](http::RequestContext& c) { get_workflows_with_assets(c); });
  g.get("/active-threads", [this](http::RequestContext& c) { get_active_threads(c); });
}

void DashboardHandler::get_stats(http::RequestContext& ctx) {
  const Deadline limit(kQueryLimit);
  const ContextPtr& c = limit.ctx;
  const std::string today = local_today();

  Json out = Json::object();
  out["totalProjects"] = count(db_, c, "SELECT COUNT(*) FROM projects");
  out["activeThreads"] = count(db_, c, "SELECT COUNT(DISTINCT thread_id) FROM agent_invocations WHERE status = 'running'");
  out["workflowTeams"] = count(db_, c, "SELECT COUNT(*) FROM workflow_templates");
  out["agentRoles"] = count(db_, c, "SELECT COUNT(*) FROM agent_configs");
  const std::int64_t skills = count(db_, c, "SELECT COUNT(*) FROM skills");
  const std::int64_t commands = count(db_, c, "SELECT COUNT(*) FROM commands");
  const std::int64_t subagents = count(db_, c, "SELECT COUNT(*) FROM subagents");
  const std::int64_t rules = count(db_, c, "SELECT COUNT(*) FROM rules");
  out["todayAgentInteractions"] = top_agents(db_, c, today);
  out["todayWorkflowUsage"] = top_workflows(db_, c, today);
  out["totalSkills"] = skills;
  out["totalCommands"] = commands;
  out["totalSubagents"] = subagents;
  out["totalRules"] = rules;
  reply_ok(ctx, out);
}

void DashboardHandler::get_workflows_with_assets(http::RequestContext& ctx) {
  const Deadline limit(kQueryLimit);
  const ContextPtr& c = limit.ctx;

  std::vector<WorkflowRow> workflows;
  std::vector<std::string> ids;  // distinct, first seen first
  std::unordered_set<std::string> seen;
  auto rows = db_.query(c,
                        "SELECT id, name, description, is_system, agent_ids, updated_at FROM workflow_templates "
                        "ORDER BY is_system DESC, updated_at DESC");
  if (!rows) return reply_ok(ctx, Json::array());
  for (const auto& row : *rows) {
    WorkflowRow w;
    std::optional<std::string> agent_ids;
    if (!row.scan(w.id, w.name, w.description, w.is_system, agent_ids, w.updated_at)) continue;
    if (agent_ids) w.agent_ids = parse_json_array(*agent_ids);
    for (const auto& id : w.agent_ids) {
      if (seen.insert(id).second) ids.push_back(id);
    }
    workflows.push_back(std::move(w));
  }
  if (workflows.empty()) return reply_ok(ctx, Json::array());

  std::unordered_map<std::string, AgentAssets> agents;
  std::unordered_set<std::string> known;
  if (!ids.empty()) look_up_agents(db_, c, ids, agents, known);
  const auto active = active_workflow_ids(db_, c);

  Json out = Json::array();
  for (const auto& w : workflows) {
    std::int64_t totals[kKindCount] = {};
    Json list = Json::array();
    for (const auto& id : w.agent_ids) {
      const auto it = agents.find(id);
      const AgentAssets none;
      const AgentAssets& a = it == agents.end() ? none : it->second;
      const bool found = known.contains(id);
      Json j = Json::object();
      j["id"] = id;
      j["name"] = found ? a.name : "未知 Agent";
      j["role"] = found ? a.role : "unknown";
      for (std::size_t k = 0; k < kKindCount; ++k) {
        j[std::string(kKinds[k]) + "Count"] = a.counts[k];
        totals[k] += a.counts[k];
      }
      for (std::size_t k = 0; k < kKindCount; ++k) j[std::string(kKinds[k])] = names_json(a.names[k]);
      list.push_back(std::move(j));
    }
    Json j = Json::object();
    j["id"] = w.id;
    j["name"] = w.name;
    j["description"] = w.description;
    j["isSystem"] = w.is_system;
    j["agentCount"] = w.agent_ids.size();
    j["agents"] = std::move(list);
    std::int64_t total = 0;
    for (std::size_t k = 0; k < kKindCount; ++k) {
      j[std::string(kKinds[k])] = totals[k];
      total += totals[k];
    }
    j["totalAssets"] = total;
    j["isActive"] = active.contains(w.id);
    j["updatedAt"] = w.updated_at;
    out.push_back(std::move(j));
  }
  reply_ok(ctx, out);
}

void DashboardHandler::get_active_threads(http::RequestContext& ctx) {
  const Deadline limit(kQueryLimit);
  const ContextPtr& c = limit.ctx;

  Json out = Json::array();
  auto ids = db_.query(c, "SELECT DISTINCT thread_id FROM agent_invocations WHERE status = 'running'");
  if (!ids) return reply_ok(ctx, out);
  for (const auto& id_row : *ids) {
    std::string thread_id;
    if (!id_row.scan(thread_id)) continue;
    auto row = db_.query_one(c,
                             "SELECT t.id, t.project_id, t.name, t.status, t.current_phase, t.workflow_template_id, "
                             "t.created_at, t.updated_at, p.name, wt.name FROM threads t "
                             "LEFT JOIN projects p ON t.project_id = p.id "
                             "LEFT JOIN workflow_templates wt ON t.workflow_template_id = wt.id WHERE t.id = ?",
                             thread_id);
    if (!row) continue;
    std::string id, project_id, name, status, phase, created_at, updated_at;
    std::optional<std::string> template_id, project_name, workflow_name;
    if (!row->scan(id, project_id, name, status, phase, template_id, created_at, updated_at, project_name,
                   workflow_name)) {
      continue;
    }
    auto agents = db_.query(c, "SELECT agent_name FROM agent_invocations WHERE thread_id = ? AND status = 'running'",
                            thread_id);
    if (!agents) continue;
    Json names;  // null when no row is found
    for (const auto& a : *agents) {
      std::optional<std::string> agent_name;
      if (!a.scan(agent_name)) continue;
      if (names.is_null()) names = Json::array();
      names.push_back(agent_name.value_or(""));
    }
    Json j = Json::object();
    j["id"] = std::move(id);
    j["projectId"] = std::move(project_id);
    j["name"] = std::move(name);
    j["status"] = std::move(status);
    j["currentPhase"] = std::move(phase);
    j["currentAgentNames"] = std::move(names);
    j["workflowTemplateId"] = template_id.value_or("");
    j["createdAt"] = std::move(created_at);
    j["updatedAt"] = std::move(updated_at);
    j["projectName"] = project_name.value_or("");
    j["workflowName"] = workflow_name.value_or("");
    out.push_back(std::move(j));
  }
  reply_ok(ctx, out);
}

}  // namespace orbana::api
