// Which team works on a thread, as the dashboard names it and as a team's
// delete respects it, and the names a browser hears when runs end, through
// the built server with the fake Claude CLI.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "agent_server.h"
#include "db_file.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

class TeamRoad : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    env_.unset("FAKE_CLI_SCRIPT");
    env_.set("FAKE_CLI_MODE", "markers");
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config()));
    ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  }

  std::string new_team(const std::string& name, const std::string& role_id) {
    return api("POST", "/workflows", 201, Json{{"name", name}, {"agentIds", Json::array({role_id})}}).value("id", "");
  }

  std::string new_project(const std::optional<std::string>& team) {
    const fs::path folder = root_ / "project";
    fs::create_directories(folder);
    Json body{{"name", "Demo"}, {"localPath", folder.string()}};
    if (team) body["workflowTemplateId"] = *team;
    return api("POST", "/projects", 201, body).value("id", "");
  }

  std::string new_thread(const std::string& project, const std::string& team) {
    return api("POST", "/threads/project/" + project, 201, Json{{"name", "t"}, {"workflowTemplateId", team}})
        .value("id", "");
  }

  // The thread's one run once it is `status`; empty when it never is.
  std::string run_of(const std::string& thread, const std::string& status) {
    std::string id;
    within(20s, [&] {
      const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
      if (runs.size() != 1 || runs[0].value("status", "") != status) return false;
      id = runs[0].value("id", "");
      return true;
    });
    EXPECT_FALSE(id.empty()) << "the run never became " << status;
    return id;
  }
};

// A project's team works on its threads whatever team a thread names
// itself; the dashboard names that team.
TEST_F(TeamRoad, TheDashboardNamesTheTeamThatWorks) {
  const std::string role = api("GET", "/agents", 200)[0].value("id", "");
  const std::string working = new_team("Working team", role);
  const std::string own = new_team("Own team", role);
  const std::string thread = new_thread(new_project(working), own);
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "keep at it [[hang]]"}});
  const std::string run = run_of(thread, "running");
  ASSERT_FALSE(run.empty());

  const Json active = api("GET", "/dashboard/active-threads", 200);
  ASSERT_EQ(active.size(), 1u) << active;
  EXPECT_EQ(active[0]["id"], thread);
  EXPECT_EQ(active[0]["workflowTemplateId"], working);
  EXPECT_EQ(active[0]["workflowName"], "Working team");
  for (const Json& team : api("GET", "/dashboard/workflows-with-assets", 200)) {
    SCOPED_TRACE(team.value("name", ""));
    EXPECT_EQ(team["isActive"], team["id"] == working);
  }
  api("POST", "/invocations/" + run + "/cancel", 200);
}

// A team that a thread names cannot go while it does: the delete says how
// many threads use it, and goes through once none does.
TEST_F(TeamRoad, ATeamThatThreadsUseIsNotDeleted) {
  const std::string role = api("GET", "/agents", 200)[0].value("id", "");
  const std::string team = new_team("Busy team", role);
  const std::string thread = new_thread(new_project(std::nullopt), team);

  const Json refused = api("DELETE", "/workflows/" + team, 409);
  EXPECT_EQ(refused, Json({{"error", "该工作流正被 1 个线程使用，无法删除"}}));
  EXPECT_EQ(api("GET", "/threads/" + thread, 200)["workflowTemplateId"], team);
  EXPECT_EQ(api("GET", "/workflows/" + team, 200)["name"], "Busy team");

  api("PUT", "/threads/" + thread, 200, Json::object());
  api("DELETE", "/workflows/" + team, 204);
  api("GET", "/workflows/" + team, 404);
}

// A browser hears which agent a cancelled run and a failed run were.
TEST_F(TeamRoad, AnEndedRunsStatusNamesItsAgent) {
  const std::string thread = project_and_thread();
  orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(browser.status(), 101);
  // The names the browser hears for the run's statuses, until `last`.
  const auto heard = [&](const std::string& last) {
    std::map<std::string, std::string> names;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !names.contains(last) && std::chrono::steady_clock::now() < until;) {
      auto text = browser.next_within(200ms);
      if (!text) continue;
      const Json e = Json::parse(*text, nullptr, false);
      if (e.value("type", "") == "agent_status") names[e["payload"].value("status", "")] = e["payload"].value("agentName", "");
    }
    return names;
  };

  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "keep at it [[hang]]"}});
  const std::string run = run_of(thread, "running");
  ASSERT_FALSE(run.empty());
  api("POST", "/invocations/" + run + "/cancel", 200);
  auto names = heard("cancelled");
  ASSERT_TRUE(names.contains("cancelled"));
  EXPECT_FALSE(names["started"].empty());
  EXPECT_EQ(names["cancelled"], names["started"]);

  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "now [[fail]]"}});
  names = heard("failed");
  ASSERT_TRUE(names.contains("failed"));
  EXPECT_FALSE(names["started"].empty());
  EXPECT_EQ(names["failed"], names["started"]);
}

}  // namespace
