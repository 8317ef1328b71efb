#pragma once
// The read-only queries of the dashboard: totals, one day's busiest agent
// roles and teams, teams with their agents' assets, and the threads with an
// agent running. It reads tables other repositories own and writes none.
//
//   repo::DashboardRepository dash(base);
//   auto n = dash.count(ctx, repo::DashboardTotal::Projects);
//   auto top = dash.top_agents_on(ctx, std::chrono::year_month_day{...}, 5);
//
// Every operation returns the database's error as it is and skips rows it
// cannot read; the caller decides what a failed query shows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"

namespace orbana::repo {

enum class DashboardTotal : std::uint8_t {
  Projects,
  ActiveThreads,  // threads (that exist) with an invocation running
  WorkflowTemplates,
  AgentConfigs,
  Skills,
  Commands,
  Subagents,
  Rules,
};

// The four kinds of asset an agent role binds, in the dashboard's order.
enum class AssetKind : std::uint8_t { Skills, Commands, Subagents, Rules };
inline constexpr AssetKind kAssetKinds[] = {AssetKind::Skills, AssetKind::Commands, AssetKind::Subagents,
                                            AssetKind::Rules};

struct AgentUsage {
  std::string id, name;
  bool is_default = false;
  std::int64_t count = 0;
};

struct WorkflowUsage {
  std::string id, name;
  bool is_system = false;
  std::int64_t count = 0;
};

struct WorkflowSummary {
  std::string id, name, description;
  bool is_system = false;
  std::optional<std::string> agent_ids;  // the stored list, unparsed
  std::string updated_at;                // as stored
};

struct AgentBasics {
  std::string id, name, role;
};

struct AssetCount {
  AssetKind kind = AssetKind::Skills;
  std::string agent_id;
  std::int64_t count = 0;
};

struct AssetName {
  std::string agent_id, name;
};

struct ActiveThread {
  std::string id, project_id, name, status, current_phase;
  std::optional<std::string> workflow_template_id;
  std::string created_at, updated_at;  // as stored
  std::optional<std::string> project_name, workflow_name;
};

class DashboardRepository {
 public:
  explicit DashboardRepository(db::BaseRepository base) : base_(std::move(base)) {}

  Result<std::int64_t> count(const ContextPtr& ctx, DashboardTotal what) const;

  // The agent roles with the most invocations created on `day` (local
  // date), most first, at most `limit`; roles without any are left out.
  Result<std::vector<AgentUsage>> top_agents_on(const ContextPtr& ctx, std::chrono::year_month_day day,
                                                int limit) const;
  // The same for teams and the threads created on `day`.
  Result<std::vector<WorkflowUsage>> top_workflows_on(const ContextPtr& ctx, std::chrono::year_month_day day,
                                                      int limit) const;

  // The ids of every team, system teams first, then the most recently
  // changed; and the teams among some of them, in the order asked (ids
  // without a row, and rows that cannot be read, passed over): the teams
  // read a page at a time.
  Result<std::vector<Uuid>> workflow_ids(const ContextPtr& ctx) const;
  Result<std::vector<WorkflowSummary>> find_workflows(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  // The roles among `ids` that exist. Each of these takes one query whatever
  // the number of ids, and none with no ids.
  Result<std::vector<AgentBasics>> find_agents(const ContextPtr& ctx, const std::vector<std::string>& ids) const;
  // How many assets of each kind each of `ids` binds; a kind without
  // bindings gives no row.
  Result<std::vector<AssetCount>> count_assets(const ContextPtr& ctx, const std::vector<std::string>& ids) const;
  // The names of the assets of one kind that `ids` bind, in row order.
  Result<std::vector<AssetName>> asset_names(const ContextPtr& ctx, AssetKind kind,
                                             const std::vector<std::string>& ids) const;
  // The teams that work on threads with an invocation running (a thread's
  // project's team before the thread's own).
  Result<std::vector<std::string>> active_workflow_ids(const ContextPtr& ctx) const;

  // The threads (that exist) with an invocation running, each once. What
  // waits for the person is the human tasks' to say.
  Result<std::vector<std::string>> running_thread_ids(const ContextPtr& ctx) const;
  // A thread with its project's name and the team that works on it (its
  // project's before its own binding), id and name (NotFound when missing).
  Result<ActiveThread> find_thread(const ContextPtr& ctx, const std::string& id) const;
  // The agent names of the thread's running invocations, in row order.
  Result<std::vector<std::optional<std::string>>> running_agent_names(const ContextPtr& ctx,
                                                                      const std::string& thread_id) const;

 private:
  db::BaseRepository base_;
};

}  // namespace orbana::repo
