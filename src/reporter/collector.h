#pragma once
// Counts what the installation holds, for the usage report. Reads the shared
// database handle with its own SQL; no repository is involved.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/database.h"

namespace orbana::reporter {

// Counts for one base-agent type.
struct BaseAgentStats {
  std::string type;
  std::int64_t count = 0;                 // base agents of the type
  std::int64_t agents_count = 0;          // agent roles counted for it
  std::int64_t user_messages_count = 0;   // runs of those roles
  std::int64_t agent_messages_count = 0;  // agent messages of those roles
};

struct StatsData {
  std::int64_t projects_count = 0;
  std::int64_t tasks_count = 0;  // threads
  std::int64_t teams_count = 0;  // workflow templates
  std::vector<BaseAgentStats> base_agents;
};

// Keys in the order the report carries them; `base_agents` is null when
// there is no base agent.
Json to_json(const BaseAgentStats& s);
Json to_json(const StatsData& s);

class Collector {
 public:
  // The whole collection must finish within this time.
  static constexpr std::chrono::seconds kCollectTimeout{10};

  explicit Collector(db::Database& db, Clock& clock = Clock::system()) : db_(&db), clock_(&clock) {}

  // The four queries under one 10-second limit; the first failure ends the
  // collection with its error.
  Result<StatsData> collect_stats(const ContextPtr& ctx) const;

  // A query giving one row with one integer.
  Result<std::int64_t> query_count(const ContextPtr& ctx, std::string_view sql) const;

  // One entry per base-agent type, in the order the database gives them.
  // An agent role without a base agent counts for the type of every default
  // base agent; each run and each agent message of a role counts once per
  // type, however many runs and messages the role has.
  Result<std::vector<BaseAgentStats>> query_base_agent_stats(const ContextPtr& ctx) const;

 private:
  db::Database* db_;
  Clock* clock_;
};

}  // namespace orbana::reporter
