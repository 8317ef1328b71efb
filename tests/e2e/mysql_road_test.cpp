// The server's main road on MySQL: the built server with `database.type:
// mysql` on a database of its own in the MariaDB that scripts/peers starts,
// its schema applied the way a MySQL user applies it (the up part of each
// file of sql-change/v1.0.0/mysql, in order, through the `mariadb` client).
// A project and a thread, a message answered by fake-claude, a run
// cancelled, the dashboard, the catalogue and a team package carried out
// and back in, then the rows read back from MariaDB itself.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "db_file.h"
#include "base/json.h"
#include "db/sqlite.h"
#include "db/test_peers.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;
namespace peers = orbana::db::testing;

class MySqlRoad : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    prepare_mysql();
  }
  // A database of this test's own, its schema applied as a MySQL user does.
  void prepare_mysql() {
    ORBANA_NEED_PEER(peers::mysql_available(), "MySQL (ORBANA_TEST_MYSQL_SOCKET)");
    db_ = std::make_unique<peers::ScratchMySqlDatabase>();
    ASSERT_TRUE(db_->ok()) << db_->error();
    write(root_ / "schema.sql", schema_up(fs::path(ORBANA_SOURCE_DIR) / "sql-change" / "v1.0.0" / "mysql"));
    const Exit applied = mariadb({db_->name(), "-e", "source " + (root_ / "schema.sql").string()});
    ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
    env_.set("FAKE_CLI_MODE", "markers");
    env_.unset("FAKE_CLI_SCRIPT");
  }
  void TearDown() override {
    release();
    AgentServer::TearDown();
    db_.reset();  // drops the database
  }

  Exit mariadb(std::vector<std::string> args) {
    args.insert(args.begin(), {"--no-defaults", "--socket=" + peers::env("ORBANA_TEST_MYSQL_SOCKET"),
                               "--user=" + peers::env("ORBANA_TEST_MYSQL_USER"),
                               "--password=" + peers::env("ORBANA_TEST_MYSQL_PASSWORD")});
    return run_to_end(MARIADB_CLIENT, args);
  }

  // `sql` run by the client from a file, so it may change its delimiter
  // for a trigger of several statements.
  void mariadb_source(const std::string& sql) {
    const fs::path file = root_ / ("source-" + std::to_string(++sourced_) + ".sql");
    write(file, sql);
    const Exit e = mariadb({db_->name(), "-e", "source " + file.string()});
    ASSERT_EQ(e.code, 0) << e.out << e.err;
  }

  // One number from the server's database, asked through the client.
  std::string scalar(const std::string& sql) {
    const Exit e = mariadb({db_->name(), "--batch", "--skip-column-names", "-e", sql});
    EXPECT_EQ(e.code, 0) << e.err;
    std::string out = e.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string mysql_config() const {
    std::string yaml = config();
    const auto at = yaml.find("database:\n");
    const auto end = yaml.find("redis:\n");
    EXPECT_TRUE(at != std::string::npos && end != std::string::npos) << yaml;
    return yaml.replace(at, end - at,
                        "database:\n  type: mysql\n  mysql:\n    host: " + peers::env("ORBANA_TEST_MYSQL_SOCKET") +
                            "\n    database: " + db_->name() + "\n    username: " +
                            peers::env("ORBANA_TEST_MYSQL_USER") + "\n    password: " +
                            peers::env("ORBANA_TEST_MYSQL_PASSWORD") + "\n");
  }

  // Polls `path` until `done` holds for its answer, up to 20 s.
  Json poll(const std::string& path, const std::function<bool(const Json&)>& done) {
    Json got;
    const auto until = std::chrono::steady_clock::now() + 20s;
    do {
      got = api("GET", path, 200);
      if (done(got)) return got;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << path << " never reached the state wanted: " << got;
    return got;
  }

  static bool one_run(const Json& runs, const std::string& status) {
    return runs.is_array() && runs.size() == 1 && runs[0].value("status", "") == status;
  }

  // One value read while the server runs (the client's output would go
  // where the server's log goes): empty when there is no row.
  std::string live(const std::string& sql) {
    auto row = db_->admin().query_one(orbana::background(), sql);
    if (!row) return {};
    std::string v;
    if (!row->scan(v)) return {};
    return v;
  }

  // Another session that holds the write locks of the run tables until
  // release() (LOCK TABLES ... WRITE), as an administrator's maintenance
  // does; true once they are held.
  bool lock_run_tables() {
    const std::vector<std::string> args{MARIADB_CLIENT, "--no-defaults",
                                        "--socket=" + peers::env("ORBANA_TEST_MYSQL_SOCKET"),
                                        "--user=" + peers::env("ORBANA_TEST_MYSQL_USER"),
                                        "--password=" + peers::env("ORBANA_TEST_MYSQL_PASSWORD"), db_->name(), "-e",
                                        "LOCK TABLES agent_invocations WRITE, messages WRITE, "
                                        "invocation_content_blocks WRITE; SELECT SLEEP(600)"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&locker_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    return within(20s, [&] { return !locker_session().empty(); });
  }
  std::string locker_session() {
    return live("SELECT id FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP(600)%'");
  }
  void release() {
    if (locker_ <= 0) return;
    const std::string session = locker_session();
    if (!session.empty()) {
      EXPECT_TRUE(db_->admin().exec(orbana::background(), "KILL " + session));
    }
    ::kill(locker_, SIGKILL);
    ::waitpid(locker_, nullptr, 0);
    locker_ = -1;
  }

  std::unique_ptr<peers::ScratchMySqlDatabase> db_;
  pid_t locker_ = -1;
  int sourced_ = 0;
};

TEST_F(MySqlRoad, TheMainRoadRunsOnMySql) {
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));

  // A message answered.
  const std::string thread = project_and_thread();
  ASSERT_FALSE(thread.empty());
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
  poll("/threads/" + thread + "/invocations", [](const Json& runs) { return one_run(runs, "completed"); });
  const Json page = poll("/messages/thread/" + thread, [](const Json& p) { return p.value("total", 0) == 2; });
  ASSERT_EQ(page["messages"].size(), 2u) << page;
  EXPECT_EQ(page["messages"][0]["content"], "please greet");
  EXPECT_EQ(page["messages"][1]["role"], "agent");
  EXPECT_EQ(page["messages"][1]["content"], "Noted.");

  // A run cancelled while it works.
  const std::string project = api("GET", "/threads/" + thread, 200).value("projectId", "");
  const std::string second = api("POST", "/threads/project/" + project, 201, Json{{"name", "Second"}}).value("id", "");
  api("POST", "/messages/thread/" + second, 201, Json{{"content", "[[hang]] keep going"}});
  const Json running =
      poll("/threads/" + second + "/invocations", [](const Json& runs) { return one_run(runs, "running"); });
  ASSERT_TRUE(one_run(running, "running")) << running;
  api("POST", "/invocations/" + running[0].value("id", "") + "/cancel", 200);
  poll("/threads/" + second + "/invocations", [](const Json& runs) { return one_run(runs, "cancelled"); });
  EXPECT_EQ(api("GET", "/invocations/running", 200), Json::parse(R"({"instances":[]})"));

  // The catalogue.
  const std::string command =
      api("POST", "/commands", 201, Json{{"name", "road-deploy"}, {"content", "ship it"}}).value("id", "");
  const Json commands = api("GET", "/commands", 200);
  EXPECT_NE(commands.dump().find("road-deploy"), std::string::npos) << commands;

  // The dashboard counts what is stored, today's runs among it.
  const Json stats = api("GET", "/dashboard/stats", 200);
  EXPECT_EQ(stats["totalProjects"], 1) << stats;
  EXPECT_EQ(stats["totalCommands"], 1) << stats;
  EXPECT_FALSE(stats["todayAgentInteractions"].empty()) << stats;
  api("GET", "/dashboard/active-threads", 200);

  // A team package out and back in.
  const std::string role =
      api("POST", "/agents", 201, Json{{"name", "road lead"}, {"role", "developer"}, {"systemPrompt", "You lead."}})
          .value("id", "");
  api("POST", "/agents/" + role + "/commands", 204, Json{{"commandIds", Json::array({command})}});
  const std::string team =
      api("POST", "/workflows", 201, Json{{"name", "road team"}, {"agentIds", Json::array({role})}}).value("id", "");
  const auto zip = call("POST", "/api/v1/team-packages/export", {{"Content-Type", "application/json"}},
                        orbana::dump_json(Json{{"workflowId", team}}));
  ASSERT_EQ(zip.status, 200) << zip.body;
  const std::string boundary = "mysql-road-boundary";
  const auto upload = [&](const std::string& path) {
    auto r = call("POST", "/api/v1" + path, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  "--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"team.zip\"\r\n"
                      "Content-Type: application/zip\r\n\r\n" +
                      zip.body + "\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  };
  EXPECT_EQ(upload("/team-packages/import")["workflow"], Json::parse(R"({"name":"road team","exists":true})"));
  const Json imported = upload("/team-packages/import/confirm");
  EXPECT_EQ(imported["failed"], 0) << imported;

  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;

  // Everything above lives in MariaDB, nothing in a SQLite file.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "3");
  EXPECT_EQ(scalar("SELECT status FROM agent_invocations ORDER BY created_at"), "completed\ncancelled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workflow_templates WHERE name = 'road team'"), "1");
  EXPECT_FALSE(fs::exists(data() / "sqlite" / "orbana.db"));
}

// Another client holds a table the post writes to (LOCK TABLES ... WRITE)
// for longer than a post's deadline: every post, however many come at
// once, is answered within its deadline (counted from its arrival) and a
// margin, not when the lock goes; once it goes, posts are stored again.
TEST_F(MySqlRoad, PostsUnderAnotherClientsTableLockAnswerByTheirDeadline) {
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  fs::create_directories(root_ / "project");
  const std::string project =
      api("POST", "/projects", 201, Json{{"name", "locked"}, {"localPath", (root_ / "project").string()}})
          .value("id", "");
  std::vector<std::string> threads;
  for (int i = 0; i < 8; ++i) {
    threads.push_back(api("POST", "/threads/project/" + project, 201, Json{{"name", "t" + std::to_string(i)}})
                          .value("id", ""));
  }
  constexpr auto kLock = 14s;
  // The post's deadline (5 s) and a margin for a loaded machine, well
  // short of the lock's end.
  constexpr auto kAnsweredBy = 9s;

  const fs::path said = root_ / "locker.out";
  const std::vector<std::string> locker_args = {
      "--no-defaults", "--socket=" + peers::env("ORBANA_TEST_MYSQL_SOCKET"),
      "--user=" + peers::env("ORBANA_TEST_MYSQL_USER"), "--password=" + peers::env("ORBANA_TEST_MYSQL_PASSWORD"),
      "--unbuffered", "--batch", "--skip-column-names", db_->name(), "-e",
      "LOCK TABLES messages WRITE; SELECT 'locked'; SELECT SLEEP(" +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLock).count()) + "); UNLOCK TABLES;"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(MARIADB_CLIENT)};
  for (const auto& a : locker_args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t locker = -1;
  ASSERT_EQ(posix_spawn(&locker, MARIADB_CLIENT, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (slurp(said).find("locked") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  const auto locked_at = std::chrono::steady_clock::now();
  ASSERT_NE(slurp(said).find("locked"), std::string::npos);

  struct Answer {
    int status = 0;
    std::chrono::steady_clock::duration took{};
    std::string body;
  };
  // More posts than the server has workers (64): those that wait for one
  // wait within their deadline too.
  std::vector<Answer> answers(80);
  std::vector<std::thread> posts;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    posts.emplace_back([&, i] {
      const auto sent = std::chrono::steady_clock::now();
      orbana::http::ClientRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/messages/thread/" + threads[i % threads.size()];
      req.headers.add("Content-Type", "application/json");
      req.body = orbana::dump_json(Json{{"content", "post " + std::to_string(i)}});
      req.timeout = 60s;
      const auto r = orbana::http::fetch(req);
      answers[i] = {r ? r->status : -1, std::chrono::steady_clock::now() - sent, r ? r->body : r.error().message()};
    });
  }
  for (auto& t : posts) t.join();
  const bool lock_held_throughout = std::chrono::steady_clock::now() - locked_at < kLock;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_LT(a.took, kAnsweredBy) << std::chrono::duration<double>(a.took).count() << " s: " << a.body;
  }
  EXPECT_TRUE(lock_held_throughout) << "the lock ended before the posts did";

  int status = 0;
  ::waitpid(locker, &status, 0);
  EXPECT_EQ(api("POST", "/messages/thread/" + threads[0], 201, Json{{"content", "after the lock"}})["content"],
            "after the lock");
}

// Twenty posts of 1 MiB at once to one busy thread, while other threads'
// runs are cancelled and give their turns to the messages waiting there
// (the store locks what one thread's list reads as another's changes):
// each post waits, stored once at the place it was told, or is told the
// list is full; none hears that the store is unavailable or busy.
TEST_F(MySqlRoad, LargePostsAtOnceToABusyThreadWaitOrAreToldTheListIsFull) {
  claude_replies_in_two_deltas("No", "ted.", 1, 1);
  env_.set("FAKE_CLI_GATE", (root_ / "cli.gate").string());
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string busy = project_and_thread();
  const std::string project = api("GET", "/threads/" + busy, 200).value("projectId", "");
  api("POST", "/messages/thread/" + busy, 201, Json{{"content", "hold the thread"}});
  poll("/threads/" + busy + "/invocations", [](const Json& runs) { return one_run(runs, "running"); });
  constexpr int kTurns = 3;
  std::vector<std::string> others;
  for (int i = 0; i < 4; ++i) {
    const std::string t =
        api("POST", "/threads/project/" + project, 201, Json{{"name", "o" + std::to_string(i)}}).value("id", "");
    for (int m = 0; m <= kTurns; ++m) {
      api("POST", "/messages/thread/" + t, 201, Json{{"content", "turn " + std::to_string(m)}});
    }
    others.push_back(t);
  }
  // The running run of each other thread, cancelled in turn: its next
  // waiting message takes the thread.
  std::thread turns([&] {
    for (int turn = 0; turn < kTurns; ++turn) {
      for (const auto& t : others) {
        std::string going;
        within(20s, [&] {
          for (const auto& r : api("GET", "/threads/" + t + "/invocations", 200)) {
            if (r.value("status", "") == "running") going = r.value("id", "");
          }
          return !going.empty();
        });
        if (!going.empty()) api("POST", "/invocations/" + going + "/cancel", 200);
      }
    }
  });
  const auto texts = large_texts(20);
  const auto answers = post_at_once(busy, texts);
  turns.join();
  expect_waiting_in_order_or_full(busy, texts, answers);
  for (const auto& t : others) {
    poll("/threads/" + t + "/invocations", [](const Json& runs) { return runs.is_array() && runs.size() == kTurns + 1; });
  }
  write(root_ / "cli.gate", "go");
  EXPECT_EQ(stop().code, 0);
}

// Twenty small posts at once to one busy thread, let go together at the
// moment before each joins the list: every post waits, none hears that
// the store is unavailable. Adds at once read the same range of the list's
// index for the next place, and MariaDB then rolls all but one back as
// deadlocks' victims, round after round (tens to hundreds of victims for
// twenty posts); on a store slowed by other writers those rounds outlast
// the posts' deadline. The adds of one thread go one at a time, so the
// store picks no victim among them.
TEST_F(MySqlRoad, SmallPostsAtOnceToABusyThreadAllWait) {
  claude_replies_in_two_deltas("No", "ted.", 1, 1);
  const fs::path faults = root_ / "faults";
  fs::create_directories(faults);
  env_.set("FAKE_CLI_GATE", (root_ / "cli.gate").string());
  env_.set("ORBANA_FAULT_POINTS", "post.joining");
  env_.set("ORBANA_FAULT_GATES", faults.string());
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string busy = project_and_thread();
  api("POST", "/messages/thread/" + busy, 201, Json{{"content", "hold the thread"}});
  poll("/threads/" + busy + "/invocations", [](const Json& runs) { return one_run(runs, "running"); });
  auto posted = std::async(std::launch::async, [&] { return post_at_once(busy, 20, "a small post"); });
  ASSERT_TRUE(within(10s, [&] { return fs::exists(faults / "post.joining.held"); }));
  std::this_thread::sleep_for(300ms);  // the others reach the point too
  write(faults / "post.joining", "go");
  const auto [waiting, full] = waiting_and_full(posted.get());
  EXPECT_EQ(waiting, 20);
  EXPECT_EQ(full, 0);
  EXPECT_EQ(live("SELECT CAST(COUNT(*) AS CHAR) FROM `" + db_->name() + "`.waiting_messages"), "20");
  write(root_ / "cli.gate", "go");
  const Exit e = stop();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(lines_with(e.out, "Deadlock found").size(), 0u) << "adds to one thread met in the store";
}

// A delete of waiting rows that the store picks once as a deadlock's
// victim (a trigger signals MariaDB's deadlock error the first time) is
// run again: a take-back, and a thread's delete, each answer as without
// it and leave no row behind.
TEST_F(MySqlRoad, ADeleteOfWaitingRowsMeetingADeadlockIsRunAgain) {
  claude_replies_in_two_deltas("No", "ted.", 1, 1);
  env_.set("FAKE_CLI_GATE", (root_ / "cli.gate").string());
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  // Kept outside every transaction (MEMORY), so the trigger's own delete
  // of the mark outlives the statement its signal rolls back.
  ASSERT_NO_FATAL_FAILURE(mariadb_source(
      "CREATE TABLE deadlock_once (n INT) ENGINE=MEMORY;\n"
      "DELIMITER //\n"
      "CREATE TRIGGER deadlock_waiting BEFORE DELETE ON waiting_messages FOR EACH ROW\n"
      "BEGIN\n"
      "  IF (SELECT COUNT(*) FROM deadlock_once) > 0 THEN\n"
      "    DELETE FROM deadlock_once;\n"
      "    SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found when trying to get lock';\n"
      "  END IF;\n"
      "END//\n"
      "DELIMITER ;\n"));
  const std::string project = api("GET", "/threads/" + project_and_thread(), 200).value("projectId", "");
  struct Case {
    const char* name;
    std::function<void(const std::string& thread, const std::string& waiting_id)> remove;
    const char* threads_left;
  };
  const Case cases[] = {
      {"a take-back",
       [&](const std::string& thread, const std::string& id) {
         api("DELETE", "/messages/thread/" + thread + "/waiting/" + id, 200);
       },
       "1"},
      {"a thread's delete", [&](const std::string& thread, const std::string&) { api("DELETE", "/threads/" + thread, 204); },
       "0"},
  };
  const auto count = [&](const std::string& from) {
    return live("SELECT CAST(COUNT(*) AS CHAR) FROM `" + db_->name() + "`." + from);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread =
        api("POST", "/threads/project/" + project, 201, Json{{"name", c.name}}).value("id", "");
    fs::remove(root_ / "cli.gate");
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "hold the thread"}});
    poll("/threads/" + thread + "/invocations", [](const Json& runs) { return one_run(runs, "running"); });
    const std::string waiting =
        api("POST", "/messages/thread/" + thread, 201, Json{{"content", "later"}}).value("id", "");
    ASSERT_EQ(count("waiting_messages WHERE thread_id = '" + thread + "'"), "1");
    ASSERT_TRUE(db_->admin().exec(orbana::background(), "INSERT INTO `" + db_->name() + "`.deadlock_once VALUES (1)"));
    c.remove(thread, waiting);
    EXPECT_EQ(count("deadlock_once"), "0") << "the delete never met the deadlock";
    EXPECT_EQ(count("waiting_messages WHERE thread_id = '" + thread + "'"), "0");
    EXPECT_EQ(count("threads WHERE id = '" + thread + "'"), c.threads_left);
    write(root_ / "cli.gate", "go");
  }
  EXPECT_EQ(stop().code, 0);
}

// A stop while a run's 20 MiB ending cannot be stored (another session
// holds the run tables' write locks, so its first try waits in the
// store): the try is cut short early enough that the ending is kept
// within the stop's deadline, and the next start stores it, as a live
// run's ending is stored, within a bound: read back without parsing the
// reply's text, and cut to the store's statement once rather than in
// every try.
TEST_F(MySqlRoad, AStopWithALargeEndingKeepsItsDeadlineAndTheNextStartStoresIt) {
  constexpr std::size_t kPart = 128 << 10;
  // The closing result does not repeat the reply, as no line of the
  // tool's may pass 10 MiB.
  claude_streams(std::vector<std::string>(160, std::string(kPart, 'r')), std::pair{1, 1}, "done");
  const fs::path gate = root_ / "cli.gate";
  env_.set("FAKE_CLI_GATE", gate.string());
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please talk at length"}});
  // Most of it stored as the run's block rows, as it streamed: the tool
  // has written it all and waits at the gate. A loaded machine streams
  // slowly: only a minute without a stored byte more is a hang.
  std::uint64_t stored = 0;
  for (bool grew = true; grew && stored < 150 * kPart;) {
    const std::uint64_t before = stored;
    grew = within(60s, [&] {
      const std::string now = live("SELECT CAST(COALESCE(SUM(LENGTH(content)), 0) AS CHAR) FROM `" + db_->name() +
                                   "`.invocation_content_blocks");
      stored = now.empty() ? stored : std::stoull(now);
      return stored > before;
    });
  }
  ASSERT_GE(stored, 150 * kPart) << "the reply stopped streaming";
  ASSERT_TRUE(lock_run_tables());
  write(gate, "go");
  ASSERT_TRUE(within(20s, [&] {
    return !lines_with(slurp(root_ / "stdout"), "[PERF] CLI execution completed").empty();
  }));
  // Its ending's first try now waits for the lock.
  std::this_thread::sleep_for(300ms);
  const auto stopping = std::chrono::steady_clock::now();
  const Exit e = stop();
  const auto took = std::chrono::steady_clock::now() - stopping;
  release();
  EXPECT_EQ(e.code, 0) << e.err;
  std::printf("stop with a 20 MiB ending held by LOCK TABLES: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The stop kept the ending rather than waiting on for the lock or being
  // forced. Whether keeping 20 MiB fits in the stop's reserve depends on
  // the machine: the time is printed above, and the engine's own test
  // holds the reserve.
  EXPECT_TRUE(lines_with(e.out, "Server forced to shutdown").empty()) << "the stop outlasted its deadline";
  EXPECT_EQ(lines_with(e.out, "Run ending kept for the next start").size(), 1u) << e.out.substr(0, 2000);

  env_.unset("FAKE_CLI_GATE");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  // A few seconds as a rule (printed below); the wait only catches a
  // start that never stores it.
  Json runs;
  EXPECT_TRUE(within(180s, [&] {
    runs = api("GET", "/threads/" + thread + "/invocations", 200);
    return one_run(runs, "completed");
  })) << runs.dump().substr(0, 600);
  std::printf("the next start stored it in %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count()));
  const Json page = api("GET", "/messages/thread/" + thread + "?limit=10", 200);
  ASSERT_EQ(page["messages"].size(), 2u) << page.dump().substr(0, 300);
  // The reply is cut where one statement of this store cuts it (16 MiB
  // packets), with the cut marked; its block keeps the whole text.
  const std::string reply = page["messages"][1].value("content", "");
  EXPECT_GT(reply.size(), std::size_t{4} << 20);
  EXPECT_LT(reply.size(), std::size_t{16} << 20);
  EXPECT_EQ(live("SELECT CAST(SUM(LENGTH(content)) AS CHAR) FROM `" + db_->name() +
                 "`.invocation_content_blocks WHERE invocation_id = '" + runs[0].value("id", "") + "'"),
            std::to_string(160 * kPart));
  EXPECT_EQ(stop().code, 0);
}

// A run's ending whose write takes longer than one short try (a trigger
// sleeps in every write that completes a run, as a large reply on a busy
// store takes its time) is stored once a try is given long enough.
TEST_F(MySqlRoad, AnEndingSlowerThanOneTryIsStored) {
  std::vector<std::string> parts(8, std::string(128 << 10, 'r'));
  claude_streams(parts, std::pair{1, 1});
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const Exit slowed = mariadb({db_->name(), "-e",
                               "CREATE TRIGGER slow_endings BEFORE UPDATE ON agent_invocations FOR EACH ROW "
                               "SET NEW.output = IF(NEW.status = 'completed' AND SLEEP(7) = 0, NEW.output, "
                               "NEW.output)"});
  ASSERT_EQ(slowed.code, 0) << slowed.err;
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please talk"}});
  Json runs;
  EXPECT_TRUE(within(60s, [&] {
    runs = api("GET", "/threads/" + thread + "/invocations", 200);
    return one_run(runs, "completed");
  })) << runs;
  EXPECT_NE(slurp(root_ / "stdout").find("Run ending stored after retries"), std::string::npos);
  const Json page = api("GET", "/messages/thread/" + thread + "?limit=10", 200);
  ASSERT_EQ(page["messages"].size(), 2u) << page.dump().substr(0, 300);
  EXPECT_EQ(page["messages"][1].value("content", "").size(), std::size_t{8} * (128 << 10));
  EXPECT_EQ(stop().code, 0);
}

// What a person sees does not depend on the store: the same requests on
// SQLite and on MySQL get the same answers.
class StoreParity : public MySqlRoad, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    if (GetParam() == "mysql") {
      prepare_mysql();
      if (IsSkipped() || HasFatalFailure()) return;
      ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
    } else {
      ASSERT_NO_FATAL_FAILURE(migrate());
      ASSERT_NO_FATAL_FAILURE(start(config()));
    }
  }

  // Changes the server's schema behind its back, as an operator's client would.
  void alter(const std::string& sql) {
    if (GetParam() == "mysql") {
      const Exit e = mariadb({db_->name(), "-e", sql});
      ASSERT_EQ(e.code, 0) << e.err;
      return;
    }
    auto d = orbana::db::open_sqlite((data() / "sqlite" / "orbana.db").string(), orbana::background());
    ASSERT_TRUE(d) << d.error().message();
    auto r = (*d)->exec(orbana::background(), sql);
    ASSERT_TRUE(r) << r.error().message();
    (*d)->close();
  }
};

TEST_P(StoreParity, NamesBeyondTheirColumnAreRefusedAlike) {
  const std::string at_limit(255, 'n');
  const std::string over(256, 'n');
  // 255 characters of two bytes each: within the column, which counts
  // characters.
  std::string wide;
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  const std::string folder = (root_ / "project").string();
  fs::create_directories(folder);
  struct Case {
    std::string path;
    Json body;
    int status;
  };
  const std::vector<Case> cases = {
      {"/projects", Json{{"name", over}, {"localPath", folder}}, 400},
      {"/projects", Json{{"name", at_limit}, {"localPath", folder}}, 201},
      {"/agents", Json{{"name", over}, {"role", "developer"}, {"systemPrompt", "p"}}, 400},
      {"/agents", Json{{"name", wide}, {"role", "developer"}, {"systemPrompt", "p"}}, 201},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/api/v1" + c.path, {{"Content-Type", "application/json"}}, orbana::dump_json(c.body));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.value("name", "").size() << ": " << r.body;
    if (c.status == 400) {
      EXPECT_NE(r.body.find("name is too long: at most 255 characters"), std::string::npos) << c.path << ": " << r.body;
    }
  }
  // Nothing of the refused ones was stored.
  const Json projects = api("GET", "/projects", 200);
  ASSERT_EQ(projects.size(), 1u) << projects;
  EXPECT_EQ(projects[0]["name"], at_limit);
}

TEST_P(StoreParity, SearchesIgnoreLetterCase) {
  api("POST", "/commands", 201, Json{{"name", "road-deploy"}, {"content", "ship it"}, {"description", "Ships It"}});
  for (const std::string search : {"road-deploy", "ROAD", "Deploy", "ships", "SHIPS"}) {
    const Json page = api("GET", "/commands?search=" + search, 200);
    EXPECT_EQ(page["total"], 1) << search << ": " << page;
  }
  EXPECT_EQ(api("GET", "/commands?search=deployed", 200)["total"], 0);
}

TEST_P(StoreParity, StoreFailuresAnswerTheSameShortTextAndLogTheDetail) {
  const std::string folder = (root_ / "project").string();
  fs::create_directories(folder);
  api("POST", "/projects", 201, Json{{"name", "twin"}, {"localPath", folder}});
  ASSERT_NO_FATAL_FAILURE(alter("CREATE UNIQUE INDEX uq_projects_name_probe ON projects (name)"));
  ASSERT_NO_FATAL_FAILURE(alter("DROP TABLE rules"));
  const bool my = GetParam() == "mysql";
  struct Case {
    std::string method, path;
    Json body;
    std::string error, statement, driver_words;
  };
  const std::vector<Case> cases = {
      {"POST", "/projects", Json{{"name", "twin"}, {"localPath", folder}},
       "failed to create project: database error: record conflicts with stored data", "INSERT INTO projects",
       my ? "Duplicate entry '?' for key" : "UNIQUE constraint failed: projects.name"},
      {"GET", "/rules", Json(), "failed to count rules: database error", "SELECT FROM rules",
       my ? "rules' doesn't exist" : "no such table: rules"},
  };
  for (const auto& c : cases) {
    const Json answer = api(c.method, c.path, 500, c.body);
    EXPECT_EQ(answer, (Json{{"error", c.error}})) << c.path;
    const std::string log = slurp(root_ / "stdout");
    EXPECT_NE(log.find(c.statement), std::string::npos) << c.path << ": " << log;
    EXPECT_NE(log.find(c.driver_words), std::string::npos) << c.path << ": " << log;
  }
}

// A post that sees the thread's run going but joins the waiting list only
// after that run's end looked at the list and found it empty: the post
// gives the turn itself, and when the store refuses that turn's run once,
// the turn is tried again rather than left until someone posts. The fault
// point holds the post between its look and its add, until the test lets
// it go after the run has ended.
class TurnOnEitherStore : public MySqlRoad, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    if (GetParam() == "mysql") {
      prepare_mysql();
    } else {
      ASSERT_NO_FATAL_FAILURE(migrate());
    }
  }
  std::string store_config() { return GetParam() == "mysql" ? mysql_config() : config(); }

  // The store refuses to store any run whose input is `input`, as a busy
  // store refuses a statement, until allow_runs().
  void refuse_runs_of(const std::string& input) {
    if (GetParam() == "mysql") {
      mariadb_source("DELIMITER //\n"
                     "CREATE TRIGGER refuse_runs BEFORE INSERT ON agent_invocations FOR EACH ROW\n"
                     "BEGIN\n"
                     "  IF NEW.input = '" + input + "' THEN\n"
                     "    SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205,\n"
                     "      MESSAGE_TEXT = 'Lock wait timeout exceeded; try restarting transaction';\n"
                     "  END IF;\n"
                     "END//\n"
                     "DELIMITER ;\n");
      return;
    }
    Sqlite(data() / "sqlite" / "orbana.db")
        .exec("CREATE TRIGGER refuse_runs BEFORE INSERT ON agent_invocations WHEN NEW.input = '" + input +
              "' BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  }
  void allow_runs() {
    if (GetParam() == "mysql") {
      mariadb_source("DROP TRIGGER refuse_runs;\n");
      return;
    }
    Sqlite(data() / "sqlite" / "orbana.db").exec("DROP TRIGGER refuse_runs");
  }
};

TEST_P(TurnOnEitherStore, APostLandingAsTheRunEndsGetsItsTurnThoughTheStoreRefusesItOnce) {
  claude_replies_in_two_deltas("No", "ted.", 1, 1);
  const fs::path gate = root_ / "cli.gate";
  const fs::path faults = root_ / "faults";
  fs::create_directories(faults);
  env_.set("FAKE_CLI_GATE", gate.string());
  env_.set("ORBANA_FAULT_POINTS", "post.joining");
  env_.set("ORBANA_FAULT_GATES", faults.string());
  ASSERT_NO_FATAL_FAILURE(start(store_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "first"}});
  poll("/threads/" + thread + "/invocations", [](const Json& runs) { return one_run(runs, "running"); });
  ASSERT_NO_FATAL_FAILURE(refuse_runs_of("second"));

  // The post sees the run going and is held before it joins the list...
  auto posted = std::async(std::launch::async, [&] {
    return call("POST", "/api/v1/messages/thread/" + thread, {{"Content-Type", "application/json"}},
                orbana::dump_json(Json{{"content", "second"}}));
  });
  ASSERT_TRUE(within(10s, [&] { return fs::exists(faults / "post.joining.held"); }));
  // ...until the run has ended and its end found nothing waiting.
  write(gate, "go");
  poll("/threads/" + thread + "/invocations", [](const Json& runs) { return one_run(runs, "completed"); });
  std::this_thread::sleep_for(500ms);
  write(faults / "post.joining", "go");
  const auto answer = posted.get();
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_NE(answer.body.find("\"waiting\""), std::string::npos) << answer.body;

  ASSERT_TRUE(within(20s, [&] {
    return slurp(root_ / "stdout").find("A waiting message could not be dispatched") != std::string::npos;
  })) << "the post's turn was never given";
  ASSERT_NO_FATAL_FAILURE(allow_runs());
  Json runs;
  EXPECT_TRUE(within(30s, [&] {
    runs = api("GET", "/threads/" + thread + "/invocations", 200);
    return runs.size() == 2 && runs[0].value("input", "") == "second" && runs[0].value("status", "") == "completed";
  })) << "the acknowledged message still waits in an idle thread: " << runs;
  EXPECT_EQ(api("GET", "/messages/thread/" + thread + "/waiting", 200)["messages"].size(), 0u);
  EXPECT_EQ(stop().code, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, TurnOnEitherStore, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Stores, StoreParity, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace

namespace {

// A run whose tool finished and a run still streaming while another
// session holds the run tables' write locks: the stop ends by its
// deadline with the finished run's ending kept, and the next start stores
// it completed with its figures and repairs the other as cut off.
TEST_F(MySqlRoad, AStopUnderLockTablesEndsByItsDeadline) {
  claude_replies_in_two_deltas("Hello ", "world", 7, 3);
  const fs::path gate = root_ / "cli.gate";
  env_.set("FAKE_CLI_GATE", gate.string());
  env_.set("FAKE_CLI_LINE_DELAY_MS", "50");
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string finishing = project_and_thread();
  const std::string project = api("GET", "/threads/" + finishing, 200).value("projectId", "");
  const std::string streaming = api("POST", "/threads/project/" + project, 201, Json{{"name", "s"}}).value("id", "");
  const auto stored = [&](const std::string& like) {
    return live("SELECT CAST(COUNT(*) AS CHAR) FROM `" + db_->name() +
                "`.invocation_content_blocks WHERE type = 'text' AND content LIKE '" + like + "'");
  };
  api("POST", "/messages/thread/" + finishing, 201, Json{{"content", "please greet"}});
  ASSERT_TRUE(within(20s, [&] { return stored("Hello world") == "1"; }));
  std::vector<std::string> parts;
  for (int i = 0; i < 400; ++i) parts.push_back("part " + std::to_string(i) + ". ");
  claude_streams(parts, std::pair{1, 1});
  api("POST", "/messages/thread/" + streaming, 201, Json{{"content", "please talk"}});
  ASSERT_TRUE(within(20s, [&] { return stored("part 0.%") == "1"; }));

  ASSERT_TRUE(lock_run_tables());
  write(gate, "go");
  ASSERT_TRUE(within(20s, [&] {
    return !lines_with(slurp(root_ / "stdout"), "[PERF] CLI execution completed").empty();
  }));
  const auto stopping = std::chrono::steady_clock::now();
  const Exit e = stop();
  const auto took = std::chrono::steady_clock::now() - stopping;
  release();
  EXPECT_EQ(e.code, 0) << e.err;
  std::printf("stop under LOCK TABLES with a held ending and a streaming run: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(lines_with(e.out, "engine: runs still going at shutdown").empty()) << "the stop outlasted its deadline";
  EXPECT_TRUE(lines_with(e.out, "Server forced to shutdown").empty()) << "the stop outlasted its deadline";
  EXPECT_EQ(lines_with(e.out, "Run ending kept for the next start").size(), 1u);

  env_.unset("FAKE_CLI_GATE");
  ASSERT_NO_FATAL_FAILURE(start(mysql_config()));
  const Json done = poll("/threads/" + finishing + "/invocations", [](const Json& runs) { return one_run(runs, "completed"); });
  EXPECT_EQ(done[0].value("inputTokens", 0), 7) << done;
  poll("/threads/" + streaming + "/invocations", [](const Json& runs) { return one_run(runs, "interrupted"); });
  EXPECT_EQ(stop().code, 0);
}

}  // namespace
