/*
 * Answers the dashboard requests by joining many small repository queries into one JSON reply. The
 * totals and the running threads are gathered in full under one time limit and then sent. The
 * teams take two stages: their ids are read first, then each page of ids becomes rows, the agents
 * of that page are looked up together, and to_json() joins the two when a team is written. The
 * methods change no member, so what one request gathers is not seen by another.
 */
#include "api/dashboard_handler.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "api/api_common.h"
#include "base/context.h"
#include "model/workflow_template.h"

namespace orbana::api {
namespace {

// The limit is for everything done under one Deadline, not for a single query: the ten queries of
// the totals share these ten seconds.
constexpr std::chrono::seconds kQueryLimit{10};

// Ties the timeout's cancel function to a scope, so that every early return releases it. It is not
// copyable because a copy's destructor would cancel the context the other still uses.
struct Deadline {
  ContextPtr ctx;
  CancelFn cancel;
  Deadline(const ContextPtr& request, std::chrono::nanoseconds d) { std::tie(ctx, cancel) = with_timeout(request, d); }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

// The server's local date.
std::chrono::year_month_day local_today() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // The variant that fills the caller's own struct is needed here: plain localtime() shares one
  // buffer between threads, and requests may run side by side.
  localtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 is January 2025.
  return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

constexpr int kTopCount = 5;

// Keeps the order the repository gives. Starting from an array makes an empty list go out as []
// and not as null.
Json top_agents_json(const std::vector<repo::AgentUsage>& top) {
  Json out = Json::array();
  for (const auto& u : top) {
    Json j = Json::object();
    j["agentId"] = u.id;
    j["agentName"] = u.name;
    j["count"] = u.count;
    j["isDefault"] = u.is_default;
    out.push_back(std::move(j));
  }
  return out;
}

Json top_workflows_json(const std::vector<repo::WorkflowUsage>& top) {
  Json out = Json::array();
  for (const auto& u : top) {
    Json j = Json::object();
    j["workflowId"] = u.id;
    j["workflowName"] = u.name;
    j["count"] = u.count;
    j["isSystem"] = u.is_system;
    out.push_back(std::move(j));
  }
  return out;
}

// ---- workflows with their agents' assets --------------------------------------

constexpr std::size_t kKindCount = std::size(repo::kAssetKinds);
// Indexed by the numeric value of repo::AssetKind, so the order here has to follow that enum;
// otherwise counts and names go out under the wrong key. Each word is also the stem of a count's
// key, as in "skills" and "skillsCount".
constexpr std::string_view kKindKeys[kKindCount] = {"skills", "commands", "subagents", "rules"};

// The defaults are what an agent without any assets shows: zero counts, and no list at all, which
// becomes null in the reply.
struct AgentAssets {
  std::string name;
  std::string role;
  std::int64_t counts[kKindCount] = {};
  std::optional<std::vector<std::string>> names[kKindCount];
};

// The four batch lookups over the distinct agent ids; an id missing from
// `known` afterwards is an agent role that no longer exists. A failed lookup
// leaves its part empty.
void look_up_agents(const repo::DashboardRepository& repo, const ContextPtr& ctx, const std::vector<std::string>& ids,
                    std::unordered_map<std::string, AgentAssets>& agents, std::unordered_set<std::string>& known) {
  // The id is moved into `known` last, after it has served as the key. `known` is kept apart from
  // `agents` because the lookups below can also add entries for ids whose role was not found.
  if (auto found = repo.find_agents(ctx, ids)) {
    for (auto& a : *found) {
      auto& info = agents[a.id];
      info.name = std::move(a.name);
      info.role = std::move(a.role);
      known.insert(std::move(a.id));
    }
  }
  if (auto counts = repo.count_assets(ctx, ids)) {
    for (const auto& c : *counts) agents[c.agent_id].counts[static_cast<std::size_t>(c.kind)] = c.count;
  }
  // One query for each kind, so a failure costs only that kind its names, and its count from above
  // still stands.
  for (repo::AssetKind kind : repo::kAssetKinds) {
    auto names = repo.asset_names(ctx, kind, ids);
    if (!names) continue;
    for (auto& n : *names) {
      auto& list = agents[n.agent_id].names[static_cast<std::size_t>(kind)];
      // The list is made at the first name, so a kind without names stays unset and is told apart
      // from an empty list.
      if (!list) list.emplace();
      list->push_back(std::move(n.name));
    }
  }
}

Json names_json(const std::optional<std::vector<std::string>>& names) {
  return names ? to_json_array(*names) : Json();
}

// What one page of teams knows of the agents its teams list.
struct AgentTable {
  std::unordered_map<std::string, AgentAssets> agents;
  std::unordered_set<std::string> known;
};

// One team of a page, written as its JSON only when its turn to be sent
// comes: a page holds its rows and its agents' names, never their JSON.
struct TeamWithAssets {
  repo::WorkflowSummary team;
  std::vector<std::string> agent_ids;
  std::shared_ptr<const AgentTable> page;
  bool active = false;
};

// Totals grow with each listed entry, not with each distinct agent. A team listing an agent with 3
// assets, one with 2 and the first again gets 3 + 2 + 3 = 8, and an agentCount of 3.
Json to_json(const TeamWithAssets& t) {
  std::int64_t totals[kKindCount] = {};
  Json list = Json::array();
  // Stands in for ids the lookups added nothing for. It is declared outside the loop because `a`
  // may refer to it.
  const AgentAssets none;
  for (const auto& id : t.agent_ids) {
    const auto it = t.page->agents.find(id);
    const AgentAssets& a = it == t.page->agents.end() ? none : it->second;
    // Only the name and role depend on this; the counts and lists are taken from the entry either
    // way.
    const bool found = t.page->known.contains(id);
    Json j = Json::object();
    j["id"] = id;
    j["name"] = found ? a.name : "未知 Agent";
    j["role"] = found ? a.role : "unknown";
    for (std::size_t k = 0; k < kKindCount; ++k) {
      j[std::string(kKindKeys[k]) + "Count"] = a.counts[k];
      totals[k] += a.counts[k];
    }
    // A second loop, so that the four counts come before the four lists in the object, whose keys
    // keep the order they were added in.
    for (std::size_t k = 0; k < kKindCount; ++k) j[std::string(kKindKeys[k])] = names_json(a.names[k]);
    list.push_back(std::move(j));
  }
  Json j = Json::object();
  j["id"] = t.team.id;
  j["name"] = t.team.name;
  j["description"] = t.team.description;
  j["isSystem"] = t.team.is_system;
  j["agentCount"] = t.agent_ids.size();
  j["agents"] = std::move(list);
  std::int64_t total = 0;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    // On the team these keys hold plain numbers, while on its agents the same keys hold lists of
    // names.
    j[std::string(kKindKeys[k])] = totals[k];
    total += totals[k];
  }
  j["totalAssets"] = total;
  j["isActive"] = t.active;
  j["updatedAt"] = t.team.updated_at;
  return j;
}

// The teams `ids` name with their agents' assets: the four agent lookups
// run over the page's distinct agent ids.
Result<std::vector<TeamWithAssets>> read_teams(const repo::DashboardRepository& repo, const ContextPtr& ctx,
                                               std::span<const Uuid> ids,
                                               const std::unordered_set<std::string>& active) {
  // Unlike the agent lookups, a failure here is passed on, so that the caller does not take it for
  // a page without teams.
  auto teams = repo.find_workflows(ctx, ids);
  if (!teams) return tl::unexpected(teams.error());
  // The teams take their share of this table while it is still empty. It is filled before the
  // return, and they see it as const.
  auto page = std::make_shared<AgentTable>();
  std::vector<TeamWithAssets> out;
  out.reserve(teams->size());
  std::vector<std::string> agent_ids;  // distinct, first seen first
  std::unordered_set<std::string> seen;
  for (auto& w : *teams) {
    TeamWithAssets& t = out.emplace_back();
    t.agent_ids = w.agent_ids ? parse_json_array(*w.agent_ids) : std::vector<std::string>{};
    for (const auto& id : t.agent_ids) {
      // Repeats are dropped only from the list used for the queries; the team's own list keeps
      // them, in order, for the output.
      if (seen.insert(id).second) agent_ids.push_back(id);
    }
    // Has to come before the next line, which moves the row and its id away.
    t.active = active.contains(w.id);
    t.team = std::move(w);
    t.page = page;
  }
  look_up_agents(repo, ctx, agent_ids, page->agents, page->known);
  return out;
}

}  // namespace

// Tries strict JSON first and scans for quotes only when that fails, so valid lists keep the
// meaning of their escapes.
std::vector<std::string> parse_json_array(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty() || text == "[]" || text == "null") return out;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return out;
  const std::string_view trimmed = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // Past this line there is an opening and a closing bracket, so size() - 2 below cannot wrap
  // around.
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return out;

  // A list that also holds something other than texts fails here as well: ["a1", 7, "a2"] goes on
  // to the scan, which gives a1 and a2.
  if (auto ids = model::parse_id_list(std::string(trimmed))) return std::move(*ids);

  // Not valid JSON (a trailing comma, say): take every quoted run.
  bool in_string = false;
  std::string current;
  // Each quote switches between inside and outside. For ["a1","a2",] the second quote adds a1, the
  // fourth adds a2, and the commas, being outside, are dropped.
  for (char c : trimmed.substr(1, trimmed.size() - 2)) {
    if (c == '"') {
      if (in_string && !current.empty()) out.push_back(std::move(current));
      // Also brings the string back to a known state after the move above.
      current.clear();
      in_string = !in_string;
    } else if (in_string) {
      current.push_back(c);
    }
  }
  // A run left open at the end still counts: "a2 before the closing bracket gives a2.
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
  const Deadline limit(ctx.context(), kQueryLimit);
  const ContextPtr& c = limit.ctx;
  // Taken once, so that both top lists speak of the same day even if midnight passes between them.
  const auto today = local_today();
  // A failed count and a real zero look the same in the reply.
  auto count = [&](repo::DashboardTotal what) { return repo_.count(c, what).value_or(0); };

  Json out = Json::object();
  out["totalProjects"] = count(repo::DashboardTotal::Projects);
  out["activeThreads"] = count(repo::DashboardTotal::ActiveThreads);
  out["workflowTeams"] = count(repo::DashboardTotal::WorkflowTemplates);
  out["agentRoles"] = count(repo::DashboardTotal::AgentConfigs);
  // Held back in locals because their keys come after the two top lists in the reply.
  const std::int64_t skills = count(repo::DashboardTotal::Skills);
  const std::int64_t commands = count(repo::DashboardTotal::Commands);
  const std::int64_t subagents = count(repo::DashboardTotal::Subagents);
  const std::int64_t rules = count(repo::DashboardTotal::Rules);
  out["todayAgentInteractions"] = top_agents_json(repo_.top_agents_on(c, today, kTopCount).value_or(std::vector<repo::AgentUsage>{}));
  out["todayWorkflowUsage"] = top_workflows_json(repo_.top_workflows_on(c, today, kTopCount).value_or(std::vector<repo::WorkflowUsage>{}));
  out["totalSkills"] = skills;
  out["totalCommands"] = commands;
  out["totalSubagents"] = subagents;
  out["totalRules"] = rules;
  reply_ok(ctx, out);
}

void DashboardHandler::get_workflows_with_assets(http::RequestContext& ctx) {
  // Declared outside the block so that they outlast its Deadline, which is cancelled before the
  // first page is read.
  std::optional<std::vector<Uuid>> ids;
  std::shared_ptr<const std::unordered_set<std::string>> active;
  {
    const Deadline limit(ctx.context(), kQueryLimit);
    auto listed = repo_.workflow_ids(limit.ctx);
    // No teams and a failed read of the ids give the same empty array.
    if (!listed || listed->empty()) return reply_ok(ctx, Json::array());
    ids = std::move(*listed);
    // If this query fails the set is empty, and the teams are still listed, with isActive false.
    const auto active_list = repo_.active_workflow_ids(limit.ctx).value_or(std::vector<std::string>{});
    // The page callback keeps its own share of this set and of the request's context, so it leans
    // on no local of this method.
    active = std::make_shared<const std::unordered_set<std::string>>(active_list.begin(), active_list.end());
  }
  // Each page's queries have the limit to themselves: the pages are read as
  // the client takes the answer, at its pace, which no limit of the store's
  // should judge.
  reply_ok_paged<TeamWithAssets>(ctx, std::move(*ids), [this, c = ctx.context(), active](std::span<const Uuid> page) {
    const Deadline limit(c, kQueryLimit);
    return read_teams(repo_, limit.ctx, page, *active);
  });
}

// Makes two further queries for each running thread under the one limit: 20 threads mean 1 + 40
// queries.
void DashboardHandler::get_active_threads(http::RequestContext& ctx) {
  const Deadline limit(ctx.context(), kQueryLimit);
  const ContextPtr& c = limit.ctx;

  Json out = Json::array();
  auto ids = repo_.running_thread_ids(c);
  if (!ids) return reply_ok(ctx, out);
  for (const auto& thread_id : *ids) {
    auto t = repo_.find_thread(c, thread_id);
    // A thread whose row or agents cannot be read is left out, and the others are still answered.
    if (!t) continue;
    auto agents = repo_.running_agent_names(c, thread_id);
    if (!agents) continue;
    Json names;  // null when no row is found
    for (const auto& name : *agents) {
      if (names.is_null()) names = Json::array();
      // A run stored without a name adds an empty text, so the list has one entry for each row
      // returned.
      names.push_back(name.value_or(""));
    }
    Json j = Json::object();
    j["id"] = std::move(t->id);
    j["projectId"] = std::move(t->project_id);
    j["name"] = std::move(t->name);
    j["status"] = std::move(t->status);
    j["currentPhase"] = std::move(t->current_phase);
    j["currentAgentNames"] = std::move(names);
    // Missing team and project values go out as empty texts, so the client finds the keys with a
    // text in them.
    j["workflowTemplateId"] = t->workflow_template_id.value_or("");
    j["createdAt"] = std::move(t->created_at);
    j["updatedAt"] = std::move(t->updated_at);
    j["projectName"] = t->project_name.value_or("");
    j["workflowName"] = t->workflow_name.value_or("");
    out.push_back(std::move(j));
  }
  reply_ok(ctx, out);
}

}  // namespace orbana::api
