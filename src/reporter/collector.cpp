/*
 * Gathers usage counts from the database and turns them into JSON. collect_stats runs four queries
 * one after another under a single time limit and gives up at the first error, so a caller gets
 * complete figures or none. The per-type query is kept as one template whose cast type is filled
 * in for the database in use, and its columns are read by position.
 */
#include "reporter/collector.h"

#include <string>
#include <string_view>

namespace orbana::reporter {

namespace {

// Runs and agent messages are counted per role before they meet the
// base-agent types: joining both tables onto the roles row by row would
// multiply each role's runs by its messages, which both miscounts and grows
// with the square of a busy role's history. The message's agent id and the
// role id are compared as text ($TEXT: MySQL spells that cast CHAR).
constexpr std::string_view kBaseAgentStats =
    "SELECT bt.type, bt.base_count, COUNT(p.config_id), COALESCE(SUM(r.n), 0), COALESCE(SUM(am.n), 0) "
    "FROM (SELECT type, COUNT(*) AS base_count FROM base_agents GROUP BY type) bt "
    "LEFT JOIN (SELECT DISTINCT ba.type AS type, ac.id AS config_id FROM base_agents ba "
    "JOIN agent_configs ac ON ac.base_agent_id = ba.id OR (ac.base_agent_id IS NULL AND ba.is_default = true)) p "
    "ON p.type = bt.type "
    "LEFT JOIN (SELECT agent_config_id, COUNT(*) AS n FROM agent_invocations GROUP BY agent_config_id) r "
    "ON r.agent_config_id = p.config_id "
    "LEFT JOIN (SELECT CAST(agent_id AS $TEXT) AS agent_id, COUNT(*) AS n FROM messages WHERE role = 'agent' "
    "GROUP BY CAST(agent_id AS $TEXT)) am ON am.agent_id = CAST(p.config_id AS $TEXT) "
    "GROUP BY bt.type, bt.base_count";

std::string with_text_type(std::string_view sql, std::string_view type) {
  constexpr std::string_view kMark = "$TEXT";
  std::string out;
  // Each round copies the text before a mark, adds the type and cuts both off the view, so
  // inserted text is never searched again. With CHAR, "x AS $TEXT)" becomes "x AS CHAR" in the
  // loop, and the ")" left over is appended after it.
  for (std::size_t at; (at = sql.find(kMark)) != std::string_view::npos; sql.remove_prefix(at + kMark.size())) {
    out.append(sql.substr(0, at)).append(type);
  }
  return out.append(sql);
}

// Both spellings are built on the first call and live as long as the program, so the returned
// reference stays valid. Any type other than "mysql" gets TEXT.
const std::string& base_agent_stats_sql(std::string_view db_type) {
  static const std::string sqlite = with_text_type(kBaseAgentStats, "TEXT");
  static const std::string mysql = with_text_type(kBaseAgentStats, "CHAR");
  return db_type == "mysql" ? mysql : sqlite;
}

}  // namespace

Json to_json(const BaseAgentStats& s) {
  Json j = Json::object();
  j["type"] = s.type;
  j["count"] = s.count;
  j["agents_count"] = s.agents_count;
  j["user_messages_count"] = s.user_messages_count;
  j["agent_messages_count"] = s.agent_messages_count;
  return j;
}

Json to_json(const StatsData& s) {
  Json j = Json::object();
  j["projects_count"] = s.projects_count;
  j["tasks_count"] = s.tasks_count;
  j["teams_count"] = s.teams_count;
  // An empty list is written as null, not as [], so readers of the JSON must accept both null and
  // an array.
  if (s.base_agents.empty()) {
    j["base_agents"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& b : s.base_agents) list.push_back(to_json(b));
    j["base_agents"] = std::move(list);
  }
  return j;
}

Result<StatsData> Collector::collect_stats(const ContextPtr& ctx) const {
  // A null context is replaced by the background one, so the limit applies either way. All four
  // queries share it: time spent on one is gone for the next.
  auto [limited, cancel] = with_timeout(ctx ? ctx : background(), kCollectTimeout, *clock_);
  // Runs the cancel function on every way out, the early error returns included.
  struct CancelOnExit {
    CancelFn& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  StatsData stats;
  auto projects = query_count(limited, "SELECT COUNT(*) FROM projects");
  if (!projects) return tl::unexpected(projects.error());
  stats.projects_count = *projects;

  auto threads = query_count(limited, "SELECT COUNT(*) FROM threads");
  if (!threads) return tl::unexpected(threads.error());
  // What is reported as tasks is the number of rows in `threads`.
  stats.tasks_count = *threads;

  auto teams = query_count(limited, "SELECT COUNT(*) FROM workflow_templates");
  if (!teams) return tl::unexpected(teams.error());
  stats.teams_count = *teams;

  auto agents = query_base_agent_stats(limited);
  if (!agents) return tl::unexpected(agents.error());
  stats.base_agents = std::move(*agents);
  return stats;
}

Result<std::int64_t> Collector::query_count(const ContextPtr& ctx, std::string_view sql) const {
  auto row = db_->query_one(ctx, sql);
  if (!row) return tl::unexpected(row.error());
  std::int64_t n = 0;
  if (auto s = row->scan(n); !s) return tl::unexpected(s.error());
  return n;
}

Result<std::vector<BaseAgentStats>> Collector::query_base_agent_stats(const ContextPtr& ctx) const {
  auto rows = db_->query(ctx, base_agent_stats_sql(db_->type()));
  if (!rows) return tl::unexpected(rows.error());
  // Rows read before a failure would otherwise pass for the whole list.
  if (rows->step_error()) return tl::unexpected(*rows->step_error());
  std::vector<BaseAgentStats> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    BaseAgentStats s;
    // Must follow the select's column order. The fourth value counts rows of agent_invocations,
    // the fifth messages with the role 'agent'. A type with 2 base agents and no roles still gives
    // a row: 2, 0, 0, 0. One role with 3 runs and 4 messages adds 3 and 4, not 12 to each.
    if (auto st = row.scan(s.type, s.count, s.agents_count, s.user_messages_count, s.agent_messages_count); !st) {
      return tl::unexpected(st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace orbana::reporter
