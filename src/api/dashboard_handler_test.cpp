/*
 * Checks the tolerant list parser by itself, then the dashboard routes over a database that each
 * test fills with plain SQL. The helpers insert one thing each, and those for teams, threads and
 * runs take a time, which lets a test place rows on either side of a day's edge or set their
 * order. Since SetUp() empties the seeded tables first, the expected totals are absolute numbers.
 * The last test takes tables away while the routes are in use and expects ordinary replies.
 */
#include "api/dashboard_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "api/test_api_fixture.h"

namespace orbana::api {
namespace {

using namespace std::chrono_literals;

// Each pair is a stored text and the ids it has to give. The bracketed texts that are not valid
// lists of texts reach the quote scan, and the others settle before it.
TEST(ParseJsonArray, ReadsBrokenListsTolerantly) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"[]", {}},
      {"null", {}},
      {"  \n ", {}},
      {R"(["a1","a2"])", {"a1", "a2"}},
      {R"( ["a\"b"] )", {"a\"b"}},                  // valid JSON keeps its escapes' meaning
      {R"(["a1","a2",])", {"a1", "a2"}},            // a trailing comma
      {R"(["a1", 7, "a2"])", {"a1", "a2"}},          // not all texts
      {R"(["a1","","a2])", {"a1", "a2"}},            // an empty string adds nothing, an open one does
      {R"([\"x\"])", {"x\\"}},                       // no escapes outside JSON
      {R"(["研发","测试",])", {"研发", "测试"}},      // UTF-8 bytes stay as they are
      {R"("a1","a2")", {}},                          // not bracketed
      {"[", {}},
  };
  // The input is printed on failure, as the cases have no names.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_json_array(text), want) << text;
}

class DashboardHandlerTest : public testing::ApiTest {
 protected:
  void mount(http::RouteGroup& api) override {
    handler_ = std::make_unique<DashboardHandler>(repo::DashboardRepository(base()));
    handler_->register_routes(api);
  }
  // Clears what the schema seeds, so that a test adding two teams can expect a total of exactly 2.
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's function, so control
    // comes back here. Without this check the statements below would run on a fixture that is not
    // ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // The schema seeds a default base agent, role and team.
    exec("DELETE FROM workflow_templates");
    exec("DELETE FROM agent_configs");
    exec("DELETE FROM base_agents");
  }
  // The handler goes after the base teardown because it has to outlive the router.
  void TearDown() override {
    ApiTest::TearDown();
    handler_.reset();
  }

  using Time = std::chrono::system_clock::time_point;
  static Time now() { return std::chrono::system_clock::now(); }
  // Local midnight `days` days from today.
  static Time midnight(int days) {
    // Goes by the local calendar, as the handler's own date does. mktime() carries days over the
    // month's end: the 31st of January plus 1 is day 32, which becomes the 1st of February.
    const std::time_t t = std::chrono::system_clock::to_time_t(now());
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_mday += days;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Lets mktime() work out whether summer time holds on that date. Keeping today's flag could
    // put midnight an hour off when the clocks change in between.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }

  std::string add_agent(const std::string& name, bool is_default = false) {
    const std::string id = new_id();
    exec("INSERT INTO agent_configs (id, name, role, is_default, created_at, updated_at) "
         "VALUES (?, ?, 'developer', ?, ?, ?)",
         id, name, is_default, now(), now());
    return id;
  }
  // agent_ids is stored exactly as given, so a test can store a broken list. `updated` is open to
  // the caller because the order of the teams depends on it.
  std::string add_team(const std::string& name, const std::string& agent_ids, bool is_system = false,
                       Time updated = now()) {
    const std::string id = new_id();
    exec("INSERT INTO workflow_templates (id, name, description, agent_ids, is_system, created_at, updated_at) "
         "VALUES (?, ?, 'd', ?, ?, ?, ?)",
         id, name, agent_ids, is_system, now(), updated);
    return id;
  }
  std::string add_project(const std::string& name) {
    const std::string id = new_id();
    exec("INSERT INTO projects (id, name, type, mode, status, local_path, created_at, updated_at) "
         "VALUES (?, ?, 'service', 'new', 'draft', '/p', ?, ?)",
         id, name, now(), now());
    return id;
  }
  // The one time fills both columns, and a thread without a team gets NULL there.
  std::string add_thread(const std::string& project, const std::optional<std::string>& team, Time created = now()) {
    const std::string id = new_id();
    exec("INSERT INTO threads (id, project_id, name, status, current_phase, workflow_template_id, created_at, "
         "updated_at) VALUES (?, ?, 'T', 'idle', 'requirement', ?, ?, ?)",
         id, project, team, created, created);
    return id;
  }
  // The agent's name is stored on the run itself, apart from the role's own name, so one role can
  // have runs under several names. The thread id is not checked here, which lets a test record a
  // run whose thread does not exist.
  std::string add_invocation(const std::string& thread, const std::string& agent, const std::string& status,
                             Time created = now(), const std::string& agent_name = "Dev") {
    const std::string id = new_id();
    exec("INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, agent_name, status, input, output, "
         "created_at) VALUES (?, ?, ?, 'developer', ?, ?, '', '', ?)",
         id, thread, agent, agent_name, status, created);
    return id;
  }
  // A run that stopped on a question yesterday, and its human task in
  // `status`.
  void add_question(const std::string& thread, const std::string& agent, const std::string& status,
                    const std::string& agent_name = "Dev") {
    // 26 hours, not 24, because a local day can last 25 when the clocks go back. The run is thus
    // before today at whatever hour the test starts, and adds nothing to today's counts.
    const std::string inv = add_invocation(thread, agent, "interrupted", now() - 26h, agent_name);
    exec("INSERT INTO human_tasks (id, thread_id, invocation_id, agent_config_id, agent_name, wait_reason, status, "
         "created_at) VALUES (?, ?, ?, ?, ?, 'which?', ?, ?)",
         new_id(), thread, inv, agent, agent_name, status, now());
  }
  // `kind` is the plural table name, and the other names are built from it: "rules" gives "rule",
  // then agent_rule_bindings and rule_id. One call adds the asset and binds it to the agent.
  void add_asset(const std::string& kind, const std::string& agent, const std::string& name) {
    const std::string id = new_id();
    // Skills have a branch of their own because their insert also fills source_type and status.
    if (kind == "skills") {
      exec("INSERT INTO skills (id, name, source_type, status, created_at, updated_at) "
           "VALUES (?, ?, 'local', 'active', ?, ?)",
           id, name, now(), now());
    } else {
      // A table name cannot be a bound parameter, so it is joined into the text; the values still
      // go through placeholders.
      exec("INSERT INTO " + kind + " (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)", id, name, now(), now());
    }
    const std::string singular = kind.substr(0, kind.size() - 1);
    exec("INSERT INTO agent_" + singular + "_bindings (id, agent_role_id, " + singular +
             "_id, created_at) VALUES (?, ?, ?, ?)",
         new_id(), agent, id, now());
  }

  std::unique_ptr<DashboardHandler> handler_;
};

// Compares the printed text, which also pins the order of the keys and makes sure that empty lists
// are [] and not null.
TEST_P(DashboardHandlerTest, AnEmptyDatabaseAnswersZerosAndEmptyLists) {
  EXPECT_EQ(dump_json(call("GET", "/dashboard/stats", 200)),
            R"({"totalProjects":0,"activeThreads":0,"workflowTeams":0,"agentRoles":0,)"
            R"("todayAgentInteractions":[],"todayWorkflowUsage":[],)"
            R"("totalSkills":0,"totalCommands":0,"totalSubagents":0,"totalRules":0})");
  EXPECT_EQ(dump_json(call("GET", "/dashboard/workflows-with-assets", 200)), "[]");
  EXPECT_EQ(dump_json(call("GET", "/dashboard/active-threads", 200)), "[]");
}

// Rows outside today are added in numbers that would change the ranking if they were counted, so a
// missing or wrong date limit shows in the order as well as in the counts.
TEST_P(DashboardHandlerTest, StatsCountTodayOnlyAndKeepTheTopFive) {
  const std::string project = add_project("Shop");
  const std::string team_a = add_team("A", "[]");
  const std::string team_b = add_team("B", "[]");
  const std::string thread = add_thread(project, team_a);
  add_thread(project, team_a);
  add_thread(project, team_b);
  // With the two just outside midnight below, B has five threads in all against A's four, and
  // would lead if dates were ignored. Within today it is 4 for A and 1 for B.
  add_thread(project, team_b, now() - 48h);
  add_thread(project, team_b, now() - 48h);
  // The first and the last moment of today count; the moments just outside do not.
  add_thread(project, team_a, midnight(0));
  // The day is half open: today's midnight belongs to it and tomorrow's does not, so this is the
  // last moment tried that counts.
  add_thread(project, team_a, midnight(1) - 1ms);
  add_thread(project, team_b, midnight(0) - 1ms);
  add_thread(project, team_b, midnight(1));

  // Six roles with 6..1 invocations today; the last also has many older
  // ones, which must not lift it into the top five.
  std::vector<std::string> agents;
  // Only the second role is marked as default, so that isDefault is seen both true and false.
  for (int i = 0; i < 6; ++i) agents.push_back(add_agent("agent" + std::to_string(i), i == 1));
  for (int i = 0; i < 6; ++i) {
    // Gives 6, 5, 4, 3, 2 and 1 runs, all different, so the expected order has no ties and the
    // sixth role drops out.
    for (int n = 0; n < 6 - i; ++n) add_invocation(thread, agents[i], "completed");
  }
  for (int n = 0; n < 10; ++n) add_invocation(thread, agents[5], "completed", now() - 26h);
  // A bound at the start of the day only would let these in. With the older ten, the last role has
  // 21 runs in all and just 1 today.
  for (int n = 0; n < 10; ++n) add_invocation(thread, agents[5], "completed", midnight(1));
  // Running work counts whenever it began.
  const std::string old_thread = add_thread(project, std::nullopt, now() - 72h);
  // Three running rows on two threads: the total below is 2, so threads are counted and not runs.
  // Being three days old, they leave today's counts as they were.
  add_invocation(old_thread, agents[0], "running", now() - 72h);
  add_invocation(old_thread, agents[1], "running", now() - 72h);
  add_invocation(thread, agents[2], "running", now() - 72h);
  // Only a running agent counts: not a run about to start, not an agent
  // waiting for the person, not a run whose thread is gone.
  add_invocation(add_thread(project, std::nullopt), agents[3], "pending", now() - 26h);
  // The run is interrupted and its task is pending, so neither makes the thread active. The next
  // line does the same on a thread that is active already.
  add_question(add_thread(project, std::nullopt), agents[4], "pending");
  add_question(old_thread, agents[4], "pending");
  // The thread id is fresh and belongs to no row.
  add_invocation(new_id(), agents[4], "running", now() - 72h);
  add_asset("skills", agents[0], "s1");
  add_asset("rules", agents[0], "r1");
  add_asset("rules", agents[1], "r2");

  const Json stats = call("GET", "/dashboard/stats", 200);
  EXPECT_EQ(stats["totalProjects"], 1);
  EXPECT_EQ(stats["activeThreads"], 2);
  EXPECT_EQ(stats["workflowTeams"], 2);
  EXPECT_EQ(stats["agentRoles"], 6);
  EXPECT_EQ(stats["totalSkills"], 1);
  EXPECT_EQ(stats["totalCommands"], 0);
  EXPECT_EQ(stats["totalRules"], 2);

  const Json& top = stats["todayAgentInteractions"];
  ASSERT_EQ(top.size(), 5u) << top;
  for (int i = 0; i < 5; ++i) {
    // Compares the whole object, so a missing or additional key fails too. The counts run from 6
    // down to 2.
    EXPECT_EQ(top[i], Json({{"agentId", agents[i]}, {"agentName", "agent" + std::to_string(i)},
                            {"count", 6 - i}, {"isDefault", i == 1}}))
        << i;
  }
  // B has 1, from the only one of its threads created today.
  EXPECT_EQ(stats["todayWorkflowUsage"],
            Json::parse(R"([{"workflowId":")" + team_a + R"(","workflowName":"A","count":4,"isSystem":false},)" +
                        R"({"workflowId":")" + team_b + R"(","workflowName":"B","count":1,"isSystem":false}])"));
}

// The three teams differ in what they list: a working list with a repeat, an agent that does not
// exist, and nothing at all.
TEST_P(DashboardHandlerTest, WorkflowsListTheirAgentsWithAssets) {
  const std::string dev = add_agent("研发");
  const std::string qa = add_agent("QA");
  add_asset("skills", dev, "go");
  add_asset("skills", dev, "sql");
  add_asset("commands", dev, "build");
  add_asset("subagents", qa, "fuzzer");
  add_asset("rules", qa, "style");
  // An id that is never inserted, as if the role had been deleted while the team still lists it.
  const std::string gone = new_id();

  // Broken JSON (a trailing comma) still yields its ids; a repeat counts twice.
  const std::string team = add_team("Web", "[\"" + dev + "\", \"" + qa + "\", \"" + dev + "\",]", false, now() - 1h);
  // The oldest change of the three, yet it has to come first, so the system flag must outweigh the
  // time.
  const std::string system = add_team("Default", "[\"" + gone + "\"]", true, now() - 5h);
  const std::string empty = add_team("Empty", "", false, now());
  const std::string thread = add_thread(add_project("P"), team);
  // A running agent on a thread of the team is what makes isActive true for it.
  add_invocation(thread, dev, "running");

  const Json list = call("GET", "/dashboard/workflows-with-assets", 200);
  ASSERT_EQ(list.size(), 3u) << list;
  // System teams first, then the most recently changed.
  EXPECT_EQ(list[0]["id"], system);
  EXPECT_EQ(list[1]["id"], empty);
  EXPECT_EQ(list[2]["id"], team);

  const Json& sys = list[0];
  EXPECT_EQ(sys["isSystem"], true);
  EXPECT_EQ(sys["isActive"], false);
  // As text this shows that an agent without assets has null lists beside zero counts, and that
  // the counts come before the lists.
  EXPECT_EQ(dump_json(sys["agents"]),
            R"([{"id":")" + gone +
                R"(","name":"未知 Agent","role":"unknown","skillsCount":0,"commandsCount":0,"subagentsCount":0,)"
                R"("rulesCount":0,"skills":null,"commands":null,"subagents":null,"rules":null}])");

  // An empty stored text gives an empty array of agents, not null.
  EXPECT_EQ(list[1]["agents"], Json::array());
  EXPECT_EQ(list[1]["agentCount"], 0);
  EXPECT_EQ(list[1]["totalAssets"], 0);

  const Json& web = list[2];
  EXPECT_EQ(web["agentCount"], 3);
  EXPECT_EQ(web["isActive"], true);
  EXPECT_EQ(web["description"], "d");
  ASSERT_EQ(web["agents"].size(), 3u);
  const Json& a = web["agents"][0];
  EXPECT_EQ(a["id"], dev);
  EXPECT_EQ(a["name"], "研发");
  EXPECT_EQ(a["role"], "developer");
  EXPECT_EQ(a["skillsCount"], 2);
  EXPECT_EQ(a["commandsCount"], 1);
  // The same holds for an agent that does exist: no subagent is bound to it, so the list is null.
  EXPECT_EQ(a["subagents"], nullptr);
  EXPECT_EQ(a["skills"].size(), 2u);
  EXPECT_EQ(a["commands"], Json::parse(R"(["build"])"));
  EXPECT_EQ(web["agents"][1]["rules"], Json::parse(R"(["style"])"));
  // The repeated id gives a second full entry, equal to the first.
  EXPECT_EQ(web["agents"][2], a);
  // Two developers of 3 assets each and one QA of 2.
  EXPECT_EQ(web["skills"], 4);
  EXPECT_EQ(web["commands"], 2);
  EXPECT_EQ(web["subagents"], 1);
  EXPECT_EQ(web["rules"], 1);
  EXPECT_EQ(web["totalAssets"], 8);
  EXPECT_FALSE(web["updatedAt"].get<std::string>().empty());
}

// Mixes runs that are going on with finished, pending and interrupted ones, and expects only the
// first sort to bring a thread or a name into the list.
TEST_P(DashboardHandlerTest, ActiveThreadsShowTheirRunningAgents) {
  const std::string project = add_project("Shop");
  const std::string team = add_team("Web", "[]");
  const std::string dev = add_agent("Dev");
  const std::string bound = add_thread(project, team);
  const std::string loose = add_thread(project, std::nullopt);
  const std::string idle = add_thread(project, team);
  add_invocation(bound, dev, "running", now(), "Dev");
  // The same role under another name. Both names have to appear, so they come from the runs and
  // not from the role.
  add_invocation(bound, dev, "running", now(), "QA");
  // Started three days ago and still listed, because a run's age does not matter here.
  add_invocation(loose, dev, "running", now() - 72h, "Ops");
  add_invocation(idle, dev, "completed");
  add_invocation(new_id(), dev, "running");  // a thread that is gone
  // Waiting for the person or about to start is not running.
  add_question(add_thread(project, team), dev, "pending", "Architect");
  add_invocation(add_thread(project, team), dev, "pending", now(), "Planner");
  // Pending on a thread that is listed anyway, so the name "Next" would show up if only threads,
  // and not runs, were filtered.
  add_invocation(bound, dev, "pending", now(), "Next");

  Json list = call("GET", "/dashboard/active-threads", 200);
  ASSERT_EQ(list.size(), 2u) << list;
  // The test does not fix the order of the threads, so it brings the bound one to the front. The
  // names are sorted below for the same reason.
  if (list[0]["id"] != bound) std::swap(list[0], list[1]);
  EXPECT_EQ(list[0]["projectName"], "Shop");
  EXPECT_EQ(list[0]["workflowTemplateId"], team);
  EXPECT_EQ(list[0]["workflowName"], "Web");
  Json names = list[0]["currentAgentNames"];
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, Json::parse(R"(["Dev","QA"])"));
  EXPECT_EQ(list[1]["id"], loose);
  // A thread without a team gives empty texts here, not null.
  EXPECT_EQ(list[1]["workflowTemplateId"], "");
  EXPECT_EQ(list[1]["workflowName"], "");
  EXPECT_EQ(list[1]["currentAgentNames"], Json::parse(R"(["Ops"])"));
  EXPECT_EQ(list[1]["currentPhase"], "requirement");
}

// Each reply must still be 200, which call() is told to expect. The project total of 1 shows that
// a failing query does not spoil the others in the same reply.
TEST_P(DashboardHandlerTest, FailedQueriesDegradeInsteadOfFailing) {
  add_project("Shop");
  // Renamed rather than dropped: other tables refer to them.
  exec("ALTER TABLE agent_invocations RENAME TO gone_invocations");
  // This touches only the skill total, while the table of runs above is needed for the active
  // threads and for today's agents.
  exec("ALTER TABLE skills RENAME TO gone_skills");
  const Json stats = call("GET", "/dashboard/stats", 200);
  EXPECT_EQ(stats["totalProjects"], 1);
  EXPECT_EQ(stats["activeThreads"], 0);
  EXPECT_EQ(stats["totalSkills"], 0);
  EXPECT_EQ(stats["todayAgentInteractions"], Json::array());
  EXPECT_EQ(call("GET", "/dashboard/active-threads", 200), Json::array());
  // With this table gone the team ids cannot be read, and the route answers an empty list before
  // any page is begun.
  exec("ALTER TABLE workflow_templates RENAME TO gone_templates");
  EXPECT_EQ(call("GET", "/dashboard/workflows-with-assets", 200), Json::array());
}

// Needed for the TEST_P cases; the parser's test is a plain TEST and runs without it.
ORBANA_REPO_TEST_SUITE(DashboardHandlerTest);

}  // namespace
}  // namespace orbana::api
