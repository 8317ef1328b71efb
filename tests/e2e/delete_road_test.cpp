// Deleting what an agent works with, through the built server with the fake
// Claude CLI: a thread or a project goes only after its runs have ended
// (their CLIs killed, their status "cancelled") and its waiting questions
// were cancelled; a role goes after its runs; a base agent that roles use
// is refused. The dashboard and the human tasks then show nothing of what
// went.

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "db_file.h"
#include "processes.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

class DeleteRoad : public AgentServer {
 protected:
  void TearDown() override {
    // A failed case must not leave a CLI behind on the machine.
    for (pid_t group : groups_) {
      for (const auto& p : live_processes()) {
        if (p.group == group) ::kill(-group, SIGKILL);
      }
    }
    AgentServer::TearDown();
  }

  // A server with human tasks on whose roles run the fake CLI in `mode`.
  void start_with(const std::string& mode) {
    env_.unset("FAKE_CLI_SCRIPT");
    env_.set("FAKE_CLI_MODE", mode);
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config() + "human_task:\n  enabled: true\n"));
    ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  }

  // The agent CLIs the server runs now (its children), by process group.
  std::vector<pid_t> cli_groups() {
    std::vector<pid_t> out;
    for (const auto& p : live_processes()) {
      if (p.parent == pid_) out.push_back(p.group);
    }
    return out;
  }

  // Posts `content` to the thread and waits until its run is `status`
  // with `clis` CLIs running in all; gives the run's id.
  std::string run_until(const std::string& thread, const std::string& content, const std::string& status,
                        std::size_t clis) {
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", content}});
    std::string id;
    const bool there = within(20s, [&] {
      const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
      if (runs.size() != 1 || runs[0].value("status", "") != status) return false;
      id = runs[0].value("id", "");
      return cli_groups().size() == clis;
    });
    EXPECT_TRUE(there) << "the run never became " << status << " with " << clis << " CLIs";
    for (pid_t g : cli_groups()) groups_.push_back(g);
    return id;
  }

  std::string run_status(const std::string& invocation) {
    return api("GET", "/invocations/" + invocation, 200).value("status", "");
  }
  Json pending_tasks() { return api("GET", "/human-tasks", 200); }

  // What the dashboard counts and lists as running.
  void expect_dashboard_idle() {
    EXPECT_EQ(api("GET", "/dashboard/stats", 200)["activeThreads"], 0);
    EXPECT_EQ(api("GET", "/dashboard/active-threads", 200), Json::array());
  }

  std::string new_thread(const std::string& project, const std::string& name) {
    return api("POST", "/threads/project/" + project, 201, Json{{"name", name}}).value("id", "");
  }

  std::vector<pid_t> groups_;  // every CLI group seen, for the tear-down
};

// The thread's CLI (and the child it started) is gone within seconds, its
// run is "cancelled", and nothing running is left on the dashboard.
TEST_F(DeleteRoad, ThreadDeletedWhileItsAgentRunsEndsTheRunAndItsProcesses) {
  env_.set("FAKE_CLI_PID_FILE", (root_ / "cli.pids").string());
  ASSERT_NO_FATAL_FAILURE(start_with("hang"));
  const std::string thread = project_and_thread();
  const std::string run = run_until(thread, "work forever", "running", 1);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(within(10s, [&] { return fs::exists(root_ / "cli.pids"); }));
  pid_t cli = 0, group = 0, grandchild = 0;
  std::istringstream(slurp(root_ / "cli.pids")) >> cli >> group >> grandchild;
  EXPECT_EQ(api("GET", "/dashboard/stats", 200)["activeThreads"], 1);

  api("DELETE", "/threads/" + thread, 204);
  EXPECT_TRUE(within(5s, [&] {
    for (const auto& p : live_processes()) {
      if (p.group == group) return false;
    }
    return true;
  })) << "the thread's CLI group outlived the thread";
  EXPECT_EQ(run_status(run), "cancelled");
  api("GET", "/threads/" + thread, 404);
  expect_dashboard_idle();
}

// A question waiting in a deleted thread no longer waits: its task is
// cancelled, and the lists and counts of tasks no longer show it.
TEST_F(DeleteRoad, ThreadDeletedWhileAQuestionWaitsCancelsItsTask) {
  ASSERT_NO_FATAL_FAILURE(start_with("question"));
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "pick a colour"}});
  ASSERT_TRUE(within(20s, [&] { return pending_tasks().size() == 1; })) << "the question made no task";
  const std::string task = pending_tasks()[0].value("id", "");

  api("DELETE", "/threads/" + thread, 204);
  EXPECT_EQ(api("GET", "/human-tasks/" + task, 200)["status"], "cancelled");
  EXPECT_EQ(pending_tasks(), Json::array());
  EXPECT_EQ(api("GET", "/human-tasks/stats", 200).value("pending", 0), 0);
}

// A project goes with its threads: the running one's CLI is killed and its
// run cancelled, the waiting one's question cancelled, both threads gone,
// and nothing of them left on the dashboard or among the tasks.
TEST_F(DeleteRoad, ProjectDeletedWithARunningAndAWaitingThreadTakesBoth) {
  ASSERT_NO_FATAL_FAILURE(start_with("markers"));
  const std::string asking = project_and_thread();
  const std::string project = api("GET", "/threads/" + asking, 200).value("projectId", "");
  api("POST", "/messages/thread/" + asking, 201, Json{{"content", "ask me [[question]]"}});
  ASSERT_TRUE(within(20s, [&] { return pending_tasks().size() == 1 && cli_groups().empty(); }))
      << "the question made no task";
  const std::string working = new_thread(project, "Working");
  const std::string run = run_until(working, "keep at it [[hang]]", "running", 1);
  ASSERT_FALSE(HasFailure());

  api("DELETE", "/projects/" + project, 204);
  EXPECT_TRUE(within(5s, [&] { return cli_groups().empty(); })) << "the running CLI outlived its project";
  EXPECT_EQ(run_status(run), "cancelled");
  api("GET", "/projects/" + project, 404);
  api("GET", "/threads/" + asking, 404);
  api("GET", "/threads/" + working, 404);
  EXPECT_EQ(api("GET", "/threads/project/" + project, 200), Json::array());
  EXPECT_EQ(pending_tasks(), Json::array());
  EXPECT_EQ(api("GET", "/human-tasks/stats", 200).value("pending", 0), 0);
  expect_dashboard_idle();
}

// A base agent that roles run on is refused with their names and stays;
// one that no role uses goes.
TEST_F(DeleteRoad, BaseAgentThatRolesUseIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_with("replay"));
  const Json roles = api("GET", "/agents", 200);
  ASSERT_FALSE(roles.empty());
  const Json refused = api("DELETE", "/base-agents/" + base_agent_id_, 409);
  const std::string why = refused.is_object() ? refused.value("error", "") : "";
  for (const auto& role : roles) EXPECT_NE(why.find(role.value("name", "")), std::string::npos) << why;
  api("GET", "/base-agents/" + base_agent_id_, 200);

  const std::string spare =
      api("POST", "/base-agents", 201, Json{{"name", "spare"}, {"type", "claude_code"}}).value("id", "");
  api("DELETE", "/base-agents/" + spare, 204);
  api("GET", "/base-agents/" + spare, 404);
}

// Roles saved without a base agent of their own run on the default one, so
// the default is refused while they rely on it, named as any base agent's
// users are; once another is the default it goes.
TEST_F(DeleteRoad, DefaultBaseAgentThatRolesRelyOnIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_with("replay"));
  const std::string spare =
      api("POST", "/base-agents", 201, Json{{"name", "spare"}, {"type", "claude_code"}}).value("id", "");
  // The roles that name the default move to the spare; one saved without
  // a base agent still runs on the default.
  Json named = Json::array();
  for (const auto& r : api("GET", "/agents", 200)) named.push_back(r["id"]);
  api("POST", "/agents/batch-update-base-agent", 200, Json{{"agentIds", named}, {"baseAgentId", spare}});
  const std::string role =
      api("POST", "/agents", 201, Json{{"name", "Leaning role"}, {"systemPrompt", "lean"}}).value("id", "");
  EXPECT_EQ(api("GET", "/agents/" + role, 200)["baseAgentId"], "00000000-0000-0000-0000-000000000000");

  const Json refused = api("DELETE", "/base-agents/" + base_agent_id_, 409);
  EXPECT_EQ(refused.is_object() ? refused.value("error", "") : "",
            "该基础Agent正在被以下角色使用，请先为这些角色更换基础Agent：Leaning role");
  api("GET", "/base-agents/" + base_agent_id_, 200);

  // Once the spare is the default, the old one is relied on by nobody.
  api("PUT", "/base-agents/" + spare + "/default", 200);
  api("DELETE", "/base-agents/" + base_agent_id_, 204);
  api("GET", "/base-agents/" + base_agent_id_, 404);
}

// A role whose run goes is deleted once no team names it: its run ends
// first, its CLI with it, and the dashboard lists nothing running.
TEST_F(DeleteRoad, RoleDeletedWhileItsRunGoesEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(start_with("hang"));
  const Json role = api("POST", "/agents", 201,
                        Json{{"name", "Lone worker"}, {"systemPrompt", "work"}, {"baseAgentId", base_agent_id_}});
  const std::string role_id = role.value("id", "");
  const std::string team =
      api("POST", "/workflows", 201, Json{{"name", "Solo"}, {"agentIds", Json::array({role_id})}}).value("id", "");
  const std::string project = api("GET", "/threads/" + project_and_thread(), 200).value("projectId", "");
  const std::string thread =
      api("POST", "/threads/project/" + project, 201, Json{{"name", "Solo"}, {"workflowTemplateId", team}})
          .value("id", "");
  const std::string run = run_until(thread, "work forever", "running", 1);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(api("GET", "/invocations/" + run, 200)["agentConfigId"], role_id);

  // While a team names the role it stays, and so does its run.
  api("DELETE", "/agents/" + role_id, 400);
  EXPECT_EQ(run_status(run), "running");
  api("PUT", "/workflows/" + team, 200, Json{{"agentIds", Json::array()}});
  api("DELETE", "/agents/" + role_id, 204);
  EXPECT_TRUE(within(5s, [&] { return cli_groups().empty(); })) << "the role's CLI outlived the role";
  EXPECT_EQ(run_status(run), "cancelled");
  expect_dashboard_idle();
}

// Threads an earlier version left behind when it deleted their project go
// when the schema is brought up to date, with their messages, and every
// waiting task whose thread is gone is cancelled; an IM thread, which
// belongs to no project, stays.
TEST_F(DeleteRoad, UpgradeRemovesThreadsWhoseProjectIsGone) {
  const fs::path schema = fs::path(ORBANA_SOURCE_DIR) / "sql-change" / "v1.0.0" / "sqlite";
  const fs::path before = root_ / "schema-before";
  fs::create_directories(before);
  for (const auto& e : fs::directory_iterator(schema)) {
    if (e.path().filename().string() < "00007") fs::copy_file(e.path(), before / e.path().filename());
  }
  const std::string db_path = (data() / "sqlite" / "orbana.db").string();
  const Exit old = run_to_end(MIGRATE_BIN, {"up", "--db", db_path, "--dir", before.string()});
  ASSERT_EQ(old.code, 0) << old.out << old.err;

  Sqlite db(db_path);
  const std::string thread_row = "INSERT INTO threads (id, project_id, name, status, current_phase, created_at, "
                                 "updated_at) VALUES ";
  const std::string kept = "11111111-0000-4000-8000-000000000001";
  const std::string orphan = "11111111-0000-4000-8000-000000000002";
  const std::string chat = "11111111-0000-4000-8000-000000000003";
  const std::string gone = "11111111-0000-4000-8000-000000000004";  // deleted long ago
  db.exec("INSERT INTO projects (id, name, type, mode, status, local_path, created_at, updated_at) VALUES "
          "('22222222-0000-4000-8000-000000000001', 'p', 'service', 'new', 'draft', '/tmp', '2026-01-01', "
          "'2026-01-01')");
  db.exec(thread_row + "('" + kept + "', '22222222-0000-4000-8000-000000000001', 'k', 'idle', 'requirement', "
                       "'2026-01-01', '2026-01-01'), ('" + orphan +
          "', '22222222-0000-4000-8000-000000000009', 'o', 'idle', 'requirement', '2026-01-01', '2026-01-01'), ('" +
          chat + "', '00000000-0000-0000-0000-000000000000', 'IM', 'idle', 'requirement', '2026-01-01', "
                 "'2026-01-01')");
  for (const std::string& thread : {kept, orphan, chat}) {
    db.exec("INSERT INTO messages (id, thread_id, role, content, message_type, created_at) VALUES ('m" + thread +
            "', '" + thread + "', 'user', 'hi', 'text', '2026-01-01')");
  }
  for (const std::string& thread : {kept, orphan, gone}) {
    db.exec("INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, status, input, created_at) VALUES "
            "('r" + thread + "', '" + thread + "', '" + thread + "', 'developer', 'interrupted', '', '2026-01-01')");
    db.exec("INSERT INTO human_tasks (id, thread_id, invocation_id, agent_config_id, agent_name, wait_reason, "
            "status, created_at) VALUES ('t" + thread + "', '" + thread + "', 'r" + thread + "', '" + thread +
            "', 'Dev', 'which?', 'pending', '2026-01-01 10:00:00')");
  }

  ASSERT_NO_FATAL_FAILURE(migrate());
  EXPECT_EQ(db.column("SELECT id FROM threads ORDER BY id"), (std::vector<std::string>{kept, chat}));
  EXPECT_EQ(db.column("SELECT thread_id FROM messages ORDER BY thread_id"), (std::vector<std::string>{kept, chat}));
  EXPECT_EQ(db.column("SELECT thread_id || ':' || status FROM human_tasks WHERE completed_at IS NOT NULL OR "
                      "status = 'pending' ORDER BY thread_id"),
            (std::vector<std::string>{kept + ":pending", orphan + ":cancelled", gone + ":cancelled"}));
  // Runs are kept, as a thread delete keeps them.
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM agent_invocations"), std::vector<std::string>{"3"});
}

}  // namespace
