/*
 * Checks the Collector's four counts against rows the tests insert themselves with raw SQL. The
 * fixture empties the tables the counts come from, and its helpers then add rows and return the
 * ids that link a base agent to a role and a role to its runs and messages. Each test builds such
 * a small graph, runs one whole collection and compares the numbers, either as report JSON or as
 * sorted tuples. Rows that must not count are mixed in, so a query that joins too widely shows up
 * as a wrong number.
 */
#include "reporter/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/uuid.h"
#include "repo/test_repo_fixture.h"

namespace orbana::reporter {
namespace {

using Counts = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

class CollectorTest : public repo::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure inside the base SetUp() only returns from that function, so it has
    // to be tested for here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // Start from empty tables rather than the install's seed rows.
    for (const char* table : {"base_agents", "agent_configs", "workflow_templates", "projects", "threads",
                              "agent_invocations", "messages"}) {
      // SQL takes no bound parameter for a table name, so the name is joined into the statement;
      // the names come from the fixed list above.
      exec(std::string("DELETE FROM ") + table);
    }
  }

  std::string base_agent(const std::string& type, bool is_default) {
    const std::string id = new_id();
    exec(
        "INSERT INTO base_agents (id, name, type, max_tokens, timeout_minutes, is_default, created_at, updated_at) "
        "VALUES (?, ?, ?, 4096, 30, ?, ?, ?)",
        id, type + " agent", type, is_default, now(), now());
    return id;
  }

  // std::nullopt makes a role without a base agent, the case that counts for the default types.
  std::string agent_config(const std::optional<std::string>& base_agent_id) {
    const std::string id = new_id();
    exec(
        "INSERT INTO agent_configs (id, name, role, base_agent_id, created_at, updated_at) "
        "VALUES (?, 'Dev', 'developer', ?, ?, ?)",
        id, base_agent_id, now(), now());
    return id;
  }

  // The rows point at thread_, which is only an id: no threads row is inserted for it, so runs and
  // messages leave tasks_count alone.
  void runs(const std::string& config_id, int n) {
    for (int i = 0; i < n; ++i) {
      exec(
          "INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, status, input, output, created_at) "
          "VALUES (?, ?, ?, 'developer', 'completed', 'hi', 'done', ?)",
          new_id(), thread_, config_id, now());
    }
  }

  void messages(const std::string& role, const std::string& agent_id, int n) {
    for (int i = 0; i < n; ++i) {
      exec(
          "INSERT INTO messages (id, thread_id, role, agent_id, content, message_type, created_at) "
          "VALUES (?, ?, ?, ?, 'text', 'text', ?)",
          new_id(), thread_, role, agent_id, now());
    }
  }

  void projects_threads_teams(int projects, int threads, int teams) {
    for (int i = 0; i < projects; ++i) {
      exec(
          "INSERT INTO projects (id, name, type, mode, status, local_path, created_at, updated_at) "
          "VALUES (?, 'p', 'code', 'default', 'active', '/tmp/p', ?, ?)",
          new_id(), now(), now());
    }
    for (int i = 0; i < threads; ++i) {
      // Each thread gets a fresh project id with no projects row behind it, so the number of
      // threads cannot affect projects_count.
      exec(
          "INSERT INTO threads (id, project_id, name, status, current_phase, created_at, updated_at) "
          "VALUES (?, ?, 't', 'active', 'idle', ?, ?)",
          new_id(), new_id(), now(), now());
    }
    for (int i = 0; i < teams; ++i) {
      exec(
          "INSERT INTO workflow_templates (id, name, description, created_at, updated_at) VALUES (?, 'team', '', ?, ?)",
          new_id(), now(), now());
    }
  }

  // A failed collection is recorded as a test failure and gives zero counts, so the caller's own
  // comparison still runs.
  StatsData collect() {
    auto stats = Collector(db()).collect_stats(ctx());
    EXPECT_TRUE(stats) << stats.error().message();
    return stats ? *stats : StatsData{};
  }

  // The database chooses the order of the types, so the entries are sorted before comparing; the
  // type is the first tuple element and decides the order.
  static std::vector<Counts> sorted_counts(const StatsData& s) {
    std::vector<Counts> out;
    for (const auto& b : s.base_agents) {
      out.emplace_back(b.type, b.count, b.agents_count, b.user_messages_count, b.agent_messages_count);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

  std::string thread_ = new_id();
};

// With no base agent at all there is no type to list, so the role, its two runs and its message
// appear nowhere and the list becomes null. The three table counts are distinct numbers, which
// would reveal swapped queries.
TEST_P(CollectorTest, TableCountsAndNullListWithoutBaseAgents) {
  projects_threads_teams(3, 2, 1);
  const std::string orphan = agent_config(std::nullopt);  // no base agent to count it for
  runs(orphan, 2);
  messages("agent", orphan, 1);

  const StatsData stats = collect();
  EXPECT_EQ(dump_json(to_json(stats)), R"({"projects_count":3,"tasks_count":2,"teams_count":1,"base_agents":null})");
}

// The busy role has 3 runs and 4 agent messages. Joining both to the role without separating them
// would give 3 x 4 = 12 rows, so the expected 3 and 4 show that neither multiplies the other.
TEST_P(CollectorTest, CountsRolesRunsAndAgentMessagesOfOneType) {
  const std::string claude = base_agent("claude_code", false);
  const std::string busy = agent_config(claude);
  agent_config(claude);  // a role that never ran
  runs(busy, 3);
  messages("agent", busy, 4);
  // Not counted: a user message naming the role, an agent message and a run
  // of a role that does not exist.
  messages("user", busy, 1);
  const std::string ghost = new_id();
  messages("agent", ghost, 1);
  runs(ghost, 1);

  const StatsData stats = collect();
  ASSERT_EQ(stats.base_agents.size(), 1u);
  // Each agent message once, however many runs the role has.
  EXPECT_EQ(dump_json(to_json(stats.base_agents[0])),
            R"({"type":"claude_code","count":1,"agents_count":2,"user_messages_count":3,"agent_messages_count":4})");
}

// The unbound role adds 1 role, 2 runs and 1 message to claude_code and to open_code. The codex
// agent is not a default, so it gets only the role bound to it, with 1 run and no message.
TEST_P(CollectorTest, RoleWithoutBaseAgentCountsForEveryDefaultType) {
  base_agent("claude_code", true);
  base_agent("claude_code", true);
  base_agent("open_code", true);
  const std::string codex = base_agent("codex", false);

  const std::string unbound = agent_config(std::nullopt);
  runs(unbound, 2);
  messages("agent", unbound, 1);
  const std::string bound = agent_config(codex);
  runs(bound, 1);

  // Two default agents of one type count the unbound role, its runs and its
  // message once for that type.
  EXPECT_EQ(sorted_counts(collect()), (std::vector<Counts>{
                                          {"claude_code", 2, 1, 2, 1},
                                          {"codex", 1, 1, 1, 0},
                                          {"open_code", 1, 1, 2, 1},
                                      }));
}

TEST_P(CollectorTest, FirstFailingQueryEndsCollection) {
  // The table counts need threads, so the collection must return the error and no partly filled
  // StatsData.
  exec("DROP TABLE threads");
  auto stats = Collector(db()).collect_stats(ctx());
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "database error");
}

ORBANA_REPO_TEST_SUITE(CollectorTest);

}  // namespace
}  // namespace orbana::reporter
