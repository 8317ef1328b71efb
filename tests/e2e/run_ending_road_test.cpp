// A run that ends while the store refuses its final write: the built server
// on a migrated SQLite file, the fake Claude CLI held at its exit by a gate
// file, and another connection to the same file that holds its write lock
// past the server's busy timeout, or a trigger that refuses the reply the
// way a full disk does. The ending must land whole once the store takes it.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "db_file.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

// A MariaDB of the test's own, on a unix socket in a temporary folder, that
// the test may take down and bring back (the one of scripts/peers is shared
// by other tests).
class PrivateMariaDb {
 public:
  static constexpr const char* kServer = "/usr/sbin/mariadbd";
  static constexpr const char* kInstall = "/usr/bin/mariadb-install-db";
  static constexpr const char* kClient = "/usr/bin/mariadb";
  static bool available() { return ::access(kServer, X_OK) == 0 && ::access(kInstall, X_OK) == 0 && ::access(kClient, X_OK) == 0; }

  explicit PrivateMariaDb(fs::path dir) : dir_(std::move(dir)) {}
  ~PrivateMariaDb() { stop(); }

  fs::path socket() const { return dir_ / "mysql.sock"; }

  // Makes the data folder, starts the server, and adds the user and the
  // database the server under test uses, with `schema` applied.
  bool create(const std::string& schema) {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "tmp");
    if (run({kInstall, "--no-defaults", "--datadir=" + (dir_ / "data").string(), "--user=" + user(),
             "--auth-root-authentication-method=normal", "--skip-test-db", tmpdir()}) != 0) {
      return false;
    }
    if (!start()) return false;
    write(dir_ / "schema.sql", "CREATE USER 'orbana'@'localhost' IDENTIFIED BY 'orbana-test';\n"
                               "GRANT ALL PRIVILEGES ON *.* TO 'orbana'@'localhost';\n"
                               "CREATE DATABASE orbana;\nUSE orbana;\n" + schema);
    return sql("source " + (dir_ / "schema.sql").string()) == 0;
  }

  // Server options added to every start.
  void add_option(std::string option) { options_.push_back(std::move(option)); }

  // The server's temporary tables live in the test's own folder: a bootstrap
  // among many at once in the shared /tmp was seen to lose one of its own.
  std::string tmpdir() const { return "--tmpdir=" + (dir_ / "tmp").string(); }

  // Starts the server on the data folder and waits until it answers.
  bool start() {
    std::vector<std::string> args{kServer, "--no-defaults", "--datadir=" + (dir_ / "data").string(),
                                  "--socket=" + socket().string(), "--skip-networking", "--user=" + user(),
                                  "--pid-file=" + (dir_ / "mysql.pid").string(),
                                  "--log-error=" + (dir_ / "mysql.err").string(), "--innodb-buffer-pool-size=64M",
                                  "--character-set-server=utf8mb4", tmpdir()};
    args.insert(args.end(), options_.begin(), options_.end());
    pid_ = launch(args);
    return within(60s, [&] { return sql("SELECT 1") == 0; });
  }

  // Kills the server the way a crash does, and waits for it to be gone.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    kill();
  }

  int sql(const std::string& statement) {
    return run({kClient, "--no-defaults", "--socket=" + socket().string(), "-uroot", "-e", statement});
  }

 private:
  static std::string user() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
  }

  pid_t launch(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (dir_ / "commands.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  int run(const std::vector<std::string>& args) {
    const pid_t pid = launch(args);
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::vector<std::string> options_;
  pid_t pid_ = -1;
};

class RunEnding : public AgentServer {
 protected:
  // What a full disk does to the reply's insert, and to nothing else.
  static constexpr const char* kRefuseReplies =
      "CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";

  // A server whose CLI replies "Hello world" and then waits for the gate
  // before it exits; posts a message and waits for its run to be running.
  std::string start_run() {
    claude_replies_in_two_deltas("Hello ", "world", 7, 3);
    env_.set("FAKE_CLI_GATE", gate().string());
    migrate();
    start(config());
    use_cli("claude_code", FAKE_CLAUDE_BIN);
    const std::string thread = project_and_thread();
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
    EXPECT_TRUE(within(20s, [&] { return run_status(thread) == "running"; })) << run_status(thread);
    return thread;
  }

  fs::path gate() const { return root_ / "cli.gate"; }
  fs::path db_file() const { return data() / "sqlite" / "orbana.db"; }
  void open_gate() { write(gate(), "go"); }

  // Has `other` refuse the agent's replies, lets the run end, and waits
  // until its ending was refused once.
  void open_gate_into_refused_replies(Sqlite& other) {
    other.exec(kRefuseReplies);
    open_gate();
    ASSERT_TRUE(within(20s, [&] {
      return slurp(root_ / "stdout").find("database or disk is full") != std::string::npos;
    })) << "the reply was never tried";
  }

  std::string run_status(const std::string& thread) {
    const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
    return runs.size() == 1 ? runs[0].value("status", "") : runs.dump();
  }
  // The contents of the thread's agent messages, oldest first.
  std::vector<std::string> replies(const std::string& thread) {
    std::vector<std::string> out;
    const Json page = api("GET", "/messages/thread/" + thread, 200);
    for (const auto& m : page["messages"]) {
      if (m["role"] == "agent") out.push_back(m.value("content", ""));
    }
    return out;
  }

  // The run's CLI, held at its exit, is let go while the store refuses
  // the reply; the server is stopped during the retries (the stop does not
  // wait them out), and the store is whole again before the next start.
  void stop_while_the_reply_is_refused() {
    Sqlite other(db_file());
    ASSERT_NO_FATAL_FAILURE(open_gate_into_refused_replies(other));
    // The retries would go on for ever: the stop ends them by its deadline.
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
    EXPECT_TRUE(lines_with(e.out, "engine: runs still going at shutdown").empty()) << e.out;
    other.exec("DROP TRIGGER refuse_replies");
  }

  // A run cut off by a stop while its tool, having streamed "Hello world",
  // waits at its exit: left "running" with its streamed blocks stored.
  std::string cut_off_run() {
    const std::string thread = start_run();
    Sqlite db(db_file());
    EXPECT_TRUE(within(20s, [&] {
      return db.column("SELECT content FROM invocation_content_blocks WHERE type = 'text'") ==
             std::vector<std::string>{"Hello world"};
    })) << "the reply was never streamed";
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
    EXPECT_EQ(stored_status(), "running");
    return thread;
  }
  // `n` threads in one new project.
  std::vector<std::string> threads_in_one_project(int n) {
    std::vector<std::string> threads{project_and_thread()};
    const std::string project = api("GET", "/threads/" + threads[0], 200).value("projectId", "");
    while (static_cast<int>(threads.size()) < n) {
      threads.push_back(api("POST", "/threads/project/" + project, 201, Json{{"name", "more"}}).value("id", ""));
    }
    return threads;
  }

  // The configuration with `db` for the store.
  std::string config_on(const PrivateMariaDb& db) {
    std::string yaml = config();
    const auto at = yaml.find("database:\n");
    const auto end = yaml.find("redis:\n");
    EXPECT_TRUE(at != std::string::npos && end != std::string::npos) << yaml;
    return yaml.replace(at, end - at,
                        "database:\n  type: mysql\n  mysql:\n    host: " + db.socket().string() +
                            "\n    database: orbana\n    username: orbana\n    password: orbana-test\n");
  }

  // The one run's id as stored, read while no server runs.
  std::string api_free_run_id() {
    Sqlite db(db_file());
    const auto ids = db.column("SELECT id FROM agent_invocations");
    return ids.size() == 1 ? ids[0] : std::string();
  }
  // The one run's status as stored, read while no server runs.
  std::string stored_status() {
    Sqlite db(db_file());
    const auto s = db.column("SELECT status FROM agent_invocations");
    return s.size() == 1 ? s[0] : std::to_string(s.size()) + " runs";
  }

  // The kept ending of a run whose reply the store refused at the stop,
  // changed by `edit` before the next start, which must set it aside: the
  // run is repaired as cut off instead, with one reply, in its own thread.
  void start_with_kept_ending_changed(const std::function<void(Json&, const std::string&)>& edit) {
    const std::string thread = start_run();
    ASSERT_FALSE(HasFailure());
    const std::string project = api("GET", "/threads/" + thread, 200).value("projectId", "");
    const std::string other = api("POST", "/threads/project/" + project, 201, Json{{"name", "other"}}).value("id", "");
    ASSERT_NO_FATAL_FAILURE(stop_while_the_reply_is_refused());
    std::vector<fs::path> kept;
    for (const auto& f : fs::directory_iterator(data() / "run" / "endings")) kept.push_back(f.path());
    ASSERT_EQ(kept.size(), 1u);
    Json doc = Json::parse(slurp(kept[0]));
    edit(doc, other);
    write(kept[0], doc.dump());
    start(config());
    EXPECT_TRUE(within(20s, [&] { return run_status(thread) == "interrupted"; })) << run_status(thread);
    EXPECT_EQ(replies(thread), std::vector<std::string>{"Hello world"});
    EXPECT_TRUE(replies(other).empty());
    EXPECT_TRUE(fs::exists(kept[0].string() + ".unreadable"));
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
  }

  // A role that answers "@reviewer", in the default role's team; its id.
  std::string add_reviewer() {
    const std::string reviewer = api("POST", "/agents", 201,
                                     Json{{"name", "Reviewer"},
                                          {"role", "code_reviewer"},
                                          {"systemPrompt", "You review."},
                                          {"mentionPatterns", Json::array({"@reviewer"})}})
                                     .value("id", "");
    const std::string team = "00000000-0000-4000-8000-000000000201";
    api("PUT", "/workflows/" + team, 200,
        Json{{"agentIds", Json::array({"00000000-0000-4000-8000-000000000101", reviewer})}});
    return reviewer;
  }

  // The thread's run handed off to `reviewer`, whose run completed too;
  // then the server stops.
  void expect_handed_off(const std::string& thread, const std::string& reviewer) {
    Json runs;
    EXPECT_TRUE(within(30s, [&] {
      runs = api("GET", "/threads/" + thread + "/invocations", 200);
      return runs.size() == 2 && runs[0].value("status", "") == "completed" &&
             runs[1].value("status", "") == "completed";
    })) << runs;
    std::vector<std::string> roles;
    for (const auto& r : runs) roles.push_back(r.value("agentConfigId", ""));
    EXPECT_NE(std::find(roles.begin(), roles.end(), reviewer), roles.end()) << runs;
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
  }

  // A store that refuses the agent's replies until let go.
  struct RefusingStore {
    std::string yaml;
    std::function<void()> refuse;
    std::function<void()> let_go;
  };

  // The store refuses a finished run's reply at a stop and again after the
  // next start, so its kept ending waits: a post to that run's thread waits
  // with it (answered as waiting, no run started) until the store takes
  // the ending. Then the message runs, its prompt holding the first reply,
  // and the thread's replies stand in order.
  void a_post_waits_for_a_kept_ending(const RefusingStore& store) {
    claude_replies_in_two_deltas("Hello ", "world", 7, 3);
    env_.set("FAKE_CLI_GATE", gate().string());
    start(store.yaml);
    use_cli("claude_code", FAKE_CLAUDE_BIN);
    const std::string thread = project_and_thread();
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
    ASSERT_TRUE(within(20s, [&] { return run_status(thread) == "running"; })) << run_status(thread);
    const std::string first = api("GET", "/threads/" + thread + "/invocations", 200)[0].value("id", "");
    store.refuse();
    open_gate();
    ASSERT_TRUE(within(20s, [&] {
      return slurp(root_ / "stdout").find("database or disk is full") != std::string::npos;
    })) << "the reply was never tried";
    Exit e = stop();
    ASSERT_EQ(e.code, 0) << e.err;
    ASSERT_TRUE(fs::exists(data() / "run" / "endings" / (first + ".json")));

    claude_replies_in_two_deltas("Second ", "answer", 1, 1);
    env_.set("FAKE_CLI_RECORD", (root_ / "record.json").string());
    start(store.yaml);
    // The kept ending's run reads as waiting from the first answer on.
    const Json kept = api("GET", "/invocations/" + first, 200);
    EXPECT_EQ(kept.value("status", ""), "running");
    EXPECT_EQ(kept.value("endingWaits", false), true) << kept;
    const Json posted = api("POST", "/messages/thread/" + thread, 201, Json{{"content", "go on"}});
    EXPECT_TRUE(posted.contains("waiting")) << posted;
    EXPECT_EQ(api("GET", "/threads/" + thread + "/invocations", 200).size(), 1u);
    EXPECT_FALSE(fs::exists(root_ / "record.json"));

    store.let_go();
    Json runs;
    EXPECT_TRUE(within(60s, [&] {
      runs = api("GET", "/threads/" + thread + "/invocations", 200);
      return runs.size() == 2 && runs[0].value("status", "") == "completed" &&
             runs[1].value("status", "") == "completed";
    })) << runs;
    EXPECT_EQ(replies(thread), (std::vector<std::string>{"Hello world", "Second answer"}));
    ASSERT_TRUE(fs::exists(root_ / "record.json"));
    const std::string prompt = Json::parse(slurp(root_ / "record.json")).value("stdin", "");
    EXPECT_NE(prompt.find("Hello world"), std::string::npos) << prompt;
    e = stop();
    EXPECT_EQ(e.code, 0) << e.err;
  }

  // The run ended completed with its reply and its figures, once.
  void expect_stored_whole(const std::string& thread) {
    EXPECT_TRUE(within(30s, [&] { return run_status(thread) == "completed"; })) << run_status(thread);
    EXPECT_EQ(replies(thread), std::vector<std::string>{"Hello world"});
    const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value("output", ""), "Hello world");
    EXPECT_EQ(runs[0].value("inputTokens", 0), 7) << runs[0];
    // The run leaves the running list once its ending's after-work (the
    // hand-off to mentioned roles) is through, which a store just back from
    // a crash may slow.
    Json running;
    EXPECT_TRUE(within(15s, [&] {
      running = api("GET", "/invocations/running", 200);
      return running == Json::parse(R"({"instances":[]})");
    })) << running;
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
  }
};

TEST_F(RunEnding, LandsWholeOnceAnotherProcessReleasesTheDatabase) {
  const std::string thread = start_run();
  ASSERT_FALSE(HasFailure());
  {
    Sqlite other(db_file());
    other.exec("BEGIN EXCLUSIVE");
    open_gate();
    // Longer than the server's 5-second busy timeout: its first try fails.
    std::this_thread::sleep_for(9s);
    other.exec("COMMIT");
  }
  expect_stored_whole(thread);
}

TEST_F(RunEnding, IsNotReportedUntilTheStoreTakesTheReply) {
  const std::string thread = start_run();
  ASSERT_FALSE(HasFailure());
  Sqlite other(db_file());
  ASSERT_NO_FATAL_FAILURE(open_gate_into_refused_replies(other));
  std::this_thread::sleep_for(1s);
  // Refused: neither half of the ending is stored.
  EXPECT_EQ(run_status(thread), "running");
  EXPECT_TRUE(replies(thread).empty());
  other.exec("DROP TRIGGER refuse_replies");
  expect_stored_whole(thread);
}

// The server stops while the store refuses a finished run's reply: the
// stop does not wait out the retries, and the next start stores the ending
// whole, as the run finished.
TEST_F(RunEnding, AStopDuringRetriesLeavesTheWholeReplyToTheNextStart) {
  const std::string thread = start_run();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(stop_while_the_reply_is_refused());
  start(config());
  expect_stored_whole(thread);
  EXPECT_TRUE(fs::is_empty(data() / "run" / "endings"));
}

// Beside the kept ending, the spill folder holds a FIFO and a link to a
// device under kept endings' names: the next start sets both aside unread
// and stores the ending, and its stop is not held up either.
TEST_F(RunEnding, AFifoAndADeviceAmongTheKeptEndingsHoldNothingUp) {
  const std::string thread = start_run();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(stop_while_the_reply_is_refused());
  const fs::path kept = data() / "run" / "endings";
  const std::string fifo = "00000000-0000-4000-8000-00000000f1f0.json";
  const std::string device = "00000000-0000-4000-8000-00000000de71.json";
  ASSERT_EQ(::mkfifo((kept / fifo).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", kept / device);
  start(config());
  expect_stored_whole(thread);
  EXPECT_TRUE(fs::exists(kept / (fifo + ".unreadable")));
  EXPECT_TRUE(fs::is_symlink(kept / (device + ".unreadable")));
}

// A server stopped while a run waits to begin: the stop does not fail the
// run with the stop's own cancel; the next start marks it interrupted.
TEST_F(RunEnding, AStopBeforeTheRunBeganLeavesItInterrupted) {
  migrate();
  env_.set("ORBANA_FAULT_POINTS", "run.start");
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
  EXPECT_EQ(run_status(thread), "pending");
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  env_.unset("ORBANA_FAULT_POINTS");
  start(config());
  // The repair goes on while the server already answers.
  EXPECT_TRUE(within(10s, [&] { return run_status(thread) == "interrupted"; })) << run_status(thread);
  const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
  ASSERT_EQ(runs.size(), 1u) << runs;
  EXPECT_EQ(runs[0].value("output", ""), "Agent execution interrupted (server restart, no process tracking)");
  EXPECT_EQ(stop().code, 0);
}

// A tool that fails after streaming part of its answer: after a reload the
// thread still shows what it streamed, above the failure.
TEST_F(RunEnding, AFailedRunKeepsWhatItStreamed) {
  claude_replies_in_two_deltas("Half an ", "answer", 1, 1);
  // The same deltas without the closing result (the last line), then a
  // failed exit.
  const fs::path script = root_ / "claude-script.jsonl";
  std::string lines = slurp(script);
  lines = lines.substr(0, lines.rfind('\n', lines.size() - 2) + 1);
  write(script, lines);
  env_.set("FAKE_CLI_EXIT", "1");
  env_.set("FAKE_CLI_STDERR", "boom: the model is on fire");
  migrate();
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please answer"}});
  ASSERT_TRUE(within(20s, [&] { return run_status(thread) == "failed"; })) << run_status(thread);
  const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
  EXPECT_NE(runs[0].value("output", "").find("boom: the model is on fire"), std::string::npos) << runs[0];
  // What a reload reads: the thread's messages.
  EXPECT_EQ(replies(thread), std::vector<std::string>{"Half an answer"});
  const Json page = api("GET", "/messages/thread/" + thread, 200);
  std::string block_text;
  for (const auto& m : page["messages"]) {
    if (m["role"] != "agent") continue;
    for (const auto& b : m.value("contentBlocks", Json::array())) {
      if (b.value("type", "") == "text") block_text += b.value("content", "");
    }
  }
  EXPECT_EQ(block_text, "Half an answer");
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// A reply that hands off to another role while the store refuses that
// role's run: the hand-off is tried again, and the second run starts once
// the store takes it.
TEST_F(RunEnding, AHandOffTheStoreRefusesStartsOnceTheStoreTakesIt) {
  claude_replies_in_two_deltas("Done.\n", "@reviewer please check", 1, 1);
  migrate();
  start(config());
  const std::string reviewer = add_reviewer();
  ASSERT_FALSE(reviewer.empty());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string thread = project_and_thread();
  Sqlite other(db_file());
  // What a full disk does to the hand-off's run, and to nothing else.
  other.exec("CREATE TRIGGER refuse_handoff BEFORE INSERT ON agent_invocations WHEN NEW.agent_config_id = '" +
             reviewer + "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please build"}});
  ASSERT_TRUE(within(20s, [&] {
    return slurp(root_ / "stdout").find("A2A 路由启动失败") != std::string::npos;
  })) << "the hand-off was never tried";
  EXPECT_EQ(run_status(thread), "completed");
  other.exec("DROP TRIGGER refuse_handoff");
  expect_handed_off(thread, reviewer);
}

// A reply that hands off, kept at a stop because the store refused it: the
// next start stores it and hands it off, as its run's own ending would
// have.
TEST_F(RunEnding, AKeptReplyHandsOffAtTheNextStart) {
  claude_replies_in_two_deltas("Done.\n", "@reviewer please check", 1, 1);
  env_.set("FAKE_CLI_GATE", gate().string());
  migrate();
  start(config());
  const std::string reviewer = add_reviewer();
  ASSERT_FALSE(reviewer.empty());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please build"}});
  ASSERT_TRUE(within(20s, [&] { return run_status(thread) == "running"; })) << run_status(thread);
  ASSERT_NO_FATAL_FAILURE(stop_while_the_reply_is_refused());
  start(config());
  expect_handed_off(thread, reviewer);
}

// The store is a MariaDB that crashes as the run ends and is back ten
// seconds later: the ending is retried meanwhile, stored once the database
// is back, and only then does the browser hear that the run completed.
TEST_F(RunEnding, LandsWholeOnceACrashedMariaDbIsBack) {
  if (!PrivateMariaDb::available()) GTEST_SKIP() << "mariadbd, mariadb-install-db or mariadb is missing";
  PrivateMariaDb db(root_ / "mariadb");
  ASSERT_TRUE(db.create(schema_up(fs::path(ORBANA_SOURCE_DIR) / "sql-change" / "v1.0.0" / "mysql")))
      << slurp(root_ / "mariadb" / "commands.log") << slurp(root_ / "mariadb" / "mysql.err");
  const std::string yaml = config_on(db);
  claude_replies_in_two_deltas("Hello ", "world", 7, 3);
  env_.set("FAKE_CLI_GATE", gate().string());
  start(yaml);
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string thread = project_and_thread();
  orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(browser.status(), 101);
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
  ASSERT_TRUE(within(20s, [&] { return run_status(thread) == "running"; })) << run_status(thread);

  // Whether the browser heard the run end (any final status) within `limit`.
  std::string ended;
  const auto hear_end = [&](std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; ended.empty() && std::chrono::steady_clock::now() < until;) {
      auto text = browser.next_within(200ms);
      if (!text) continue;
      const Json e = Json::parse(*text, nullptr, false);
      const std::string status = e["payload"].value("status", "");
      if (e.value("type", "") == "agent_status" && status != "started" && status != "running") ended = status;
    }
    return !ended.empty();
  };
  // The tool has said its reply and waits at the gate: the run has read
  // everything it needs from the store before it goes away.
  bool replied = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !replied && std::chrono::steady_clock::now() < until;) {
    auto text = browser.next_within(200ms);
    replied = text && text->find("agent_output_chunk") != std::string::npos && text->find("world") != std::string::npos;
  }
  ASSERT_TRUE(replied) << "the reply never streamed";
  db.kill();
  open_gate();
  EXPECT_FALSE(hear_end(10s)) << "announced while the store was down: " << ended;
  ASSERT_TRUE(db.start()) << slurp(root_ / "mariadb" / "mysql.err");
  EXPECT_TRUE(hear_end(30s));
  EXPECT_EQ(ended, "completed");
  expect_stored_whole(thread);
  EXPECT_NE(slurp(root_ / "stdout").find("Run ending stored after retries"), std::string::npos);
}

// The CLI refuses the question it asked, then ends its turn with its
// figures: the run waits for the answer as "interrupted" and keeps them.
TEST_F(RunEnding, ARefusedQuestionKeepsTheFiguresTheToolClosedWith) {
  env_.set("FAKE_CLI_MODE", "question");
  migrate();
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "pick a colour"}});
  ASSERT_TRUE(within(20s, [&] { return run_status(thread) == "interrupted"; })) << run_status(thread);
  const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
  EXPECT_EQ(runs[0].value("inputTokens", 0), 12) << runs[0];
  EXPECT_EQ(runs[0].value("outputTokens", 0), 7) << runs[0];
  // What the CLI said after refusing is no part of the reply.
  EXPECT_EQ(replies(thread), std::vector<std::string>{""});
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// After a restart the browser that reconnects is told of the runs that
// ended before it, and then follows a new one: every event names the agent
// by its role's name, as before the restart.
TEST_F(RunEnding, ARestartedServerNamesTheAgentByItsRolesName) {
  claude_replies_in_two_deltas("Hello ", "world", 7, 3);
  migrate();
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  std::map<std::string, std::string> names;  // role id -> name
  for (const auto& role : api("GET", "/agents", 200)) names[role.value("id", "")] = role.value("name", "");
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
  ASSERT_TRUE(within(20s, [&] { return run_status(thread) == "completed"; })) << run_status(thread);
  ASSERT_EQ(stop().code, 0);
  start(config());

  orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(browser.status(), 101);
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet again"}});
  std::vector<std::string> heard;  // "<event>: <agentName>" of each naming event
  bool completed = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !completed && std::chrono::steady_clock::now() < until;) {
    auto text = browser.next_within(500ms);
    if (!text) continue;
    const Json e = Json::parse(*text, nullptr, false);
    const std::string type = e.value("type", "");
    std::vector<Json> named;
    if (type == "invocation_recovery") {
      for (const auto& r : e["payload"].value("recentlyCompleted", Json::array())) named.push_back(r);
    } else if (type == "agent_message" || type == "agent_status") {
      named.push_back(e["payload"]);
    }
    completed = type == "agent_status" && e["payload"].value("status", "") == "completed";
    for (const auto& p : named) {
      const std::string id = p.value("agentId", "");
      ASSERT_EQ(names.count(id), 1u) << p;
      heard.push_back(type + ": " + (p.value("agentName", "") == names[id] ? "the role's name" : p.value("agentName", "")));
    }
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"invocation_recovery: the role's name", "agent_status: the role's name",
                                             "agent_status: the role's name", "agent_message: the role's name",
                                             "agent_status: the role's name"}));
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// A tool that exits cleanly having said nothing usable has not replied.
TEST_F(RunEnding, AToolThatEndsWithoutAReplyFailsTheRunWithItsLastLines) {
  const struct {
    const char* name;
    std::string script;
    std::string last_line;
  } cases[] = {
      {"garbage", "\x01\x7f\xc3(binary\x02noise\n\x03\x04 more\n", "\x04 more"},
      {"init only", R"({"type":"system","subtype":"init","session_id":"{{SESSION_ID}}"})" "\n", R"("subtype":"init")"},
  };
  const fs::path script = root_ / "claude-script.jsonl";
  env_.unset("FAKE_CLI_MODE");
  env_.set("FAKE_CLI_SCRIPT", script.string());
  migrate();
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string thread = project_and_thread();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    write(script, cases[i].script);
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
    Json runs;
    EXPECT_TRUE(within(20s, [&] {
      runs = api("GET", "/threads/" + thread + "/invocations", 200);
      return runs.size() == i + 1 && runs[0].value("status", "") == "failed";
    })) << runs;
    const std::string output = runs[0].value("output", "");
    EXPECT_EQ(output.rfind("the agent ended without a reply", 0), 0u) << output;
    EXPECT_NE(output.find(cases[i].last_line), std::string::npos) << output;
    EXPECT_TRUE(replies(thread).empty());
  }
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// A reply larger than a browser's whole queue bound still reaches a browser
// that reads as fast as it can, and several such runs at once all end.
TEST_F(RunEnding, LargeRepliesReachAFastBrowserAndEveryRunEnds) {
  const std::string half(1500 * 1000, 'r');
  claude_replies_in_two_deltas(half, half, 1, 1);
  migrate();
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string watched = project_and_thread();
  const std::string project = api("GET", "/threads/" + watched, 200).value("projectId", "");
  ASSERT_FALSE(project.empty());
  std::vector<std::string> threads{watched};
  for (int i = 0; i < 3; ++i) {
    threads.push_back(api("POST", "/threads/project/" + project, 201, Json{{"name", "more"}}).value("id", ""));
  }
  orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + watched + "&userId=u1");
  ASSERT_EQ(browser.status(), 101);
  for (const auto& t : threads) api("POST", "/messages/thread/" + t, 201, Json{{"content", "write a lot"}});

  std::size_t reply_bytes = 0;
  bool completed = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !completed && std::chrono::steady_clock::now() < until;) {
    auto text = browser.next_within(500ms);
    if (!text) continue;
    const Json e = Json::parse(*text, nullptr, false);
    if (e.value("type", "") == "agent_message") reply_bytes = e["payload"].value("content", "").size();
    if (e.value("type", "") == "agent_status" && e["payload"].value("status", "") == "completed") completed = true;
  }
  EXPECT_EQ(reply_bytes, 2 * half.size());
  EXPECT_TRUE(completed) << "the browser missed the run's end";
  for (const auto& t : threads) {
    EXPECT_TRUE(within(60s, [&] { return run_status(t) == "completed"; })) << t << ": " << run_status(t);
  }
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// A start while another process holds the store's write lock: the server
// answers at once, and repairs the run the last stop cut off once the lock
// goes, keeping what it streamed.
TEST_F(RunEnding, AStartWhileTheStoreIsLockedServesAndRepairsOnceItIsFree) {
  const std::string thread = cut_off_run();
  ASSERT_FALSE(HasFailure());
  Sqlite other(db_file());
  other.exec("BEGIN EXCLUSIVE");
  // Listening and answering while the lock is still held.
  ASSERT_NO_FATAL_FAILURE(start(config()));
  EXPECT_EQ(call("GET", "/health").status, 200);
  EXPECT_EQ(run_status(thread), "running");
  other.exec("COMMIT");
  EXPECT_TRUE(within(20s, [&] { return run_status(thread) == "interrupted"; })) << run_status(thread);
  EXPECT_EQ(replies(thread), std::vector<std::string>{"Hello world"});
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// The repair of a cut-off run stores its status and its streamed text
// together: while the store refuses the text, the run is not marked
// interrupted without it.
TEST_F(RunEnding, TheRepairOfACutOffRunStoresItsStatusWithItsText) {
  const std::string thread = cut_off_run();
  ASSERT_FALSE(HasFailure());
  Sqlite other(db_file());
  other.exec(kRefuseReplies);
  start(config());
  ASSERT_TRUE(within(20s, [&] {
    return slurp(root_ / "stdout").find("database or disk is full") != std::string::npos;
  })) << "the repair was never tried";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run_status(thread), "running");
  EXPECT_TRUE(replies(thread).empty());
  other.exec("DROP TRIGGER refuse_replies");
  EXPECT_TRUE(within(20s, [&] { return run_status(thread) == "interrupted"; })) << run_status(thread);
  EXPECT_EQ(replies(thread), std::vector<std::string>{"Hello world"});
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// Three finished runs and one that asked a question, every ending held
// because the store refuses replies and then its write lock is held: the
// stop waits one deadline for all of them rather than a try each, and the
// next start stores each whole.
TEST_F(RunEnding, AStopWithHeldEndingsAndAQuestionRunWaitsOneDeadline) {
  env_.set("FAKE_CLI_MODE", "markers");
  migrate();
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::vector<std::string> threads = threads_in_one_project(4);
  Sqlite other(db_file());
  other.exec(kRefuseReplies);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    api("POST", "/messages/thread/" + threads[i], 201, Json{{"content", i == 0 ? "[[question]]" : "please greet"}});
  }
  ASSERT_TRUE(within(30s, [&] {
    return lines_with(slurp(root_ / "stdout"), "Run ending not stored yet, retrying").size() >= threads.size() * 2;
  })) << "the endings were never held";
  // Held as well by the write lock, each try waits out the busy time-out:
  // the stop comes while tries are under way.
  other.exec("BEGIN EXCLUSIVE");
  std::this_thread::sleep_for(2500ms);
  const auto stopping = std::chrono::steady_clock::now();
  const Exit e = stop();
  const auto took = std::chrono::steady_clock::now() - stopping;
  other.exec("COMMIT");
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  std::printf("stop with %zu held endings, one a question's: %lld ms\n", threads.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(lines_with(e.out, "engine: runs still going at shutdown").empty()) << e.out;
  EXPECT_EQ(lines_with(e.out, "Run ending kept for the next start").size(), 4u) << e.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "run" / "endings"), fs::directory_iterator()), 4);

  other.exec("DROP TRIGGER refuse_replies");
  start(config());
  EXPECT_TRUE(within(20s, [&] { return run_status(threads[0]) == "interrupted"; })) << run_status(threads[0]);
  for (std::size_t i = 1; i < threads.size(); ++i) {
    EXPECT_TRUE(within(20s, [&] { return run_status(threads[i]) == "completed"; })) << run_status(threads[i]);
    EXPECT_EQ(replies(threads[i]).size(), 1u);
  }
  // A refused question keeps what the tool said before it, here nothing.
  EXPECT_EQ(replies(threads[0]), std::vector<std::string>{""});
  EXPECT_TRUE(fs::is_empty(data() / "run" / "endings"));
  EXPECT_EQ(stop().code, 0);
}

// A stop while the store refuses the reply and the data folder refuses the
// spill: the log says plainly which run's ending is lost and how much of
// its reply.
TEST_F(RunEnding, AnEndingNeitherStoredNorKeptAtTheStopIsLoggedAsLost) {
  const std::string thread = start_run();
  ASSERT_FALSE(HasFailure());
  const std::string run = api("GET", "/threads/" + thread + "/invocations", 200)[0].value("id", "");
  fs::remove_all(data() / "run" / "endings");
  write(data() / "run" / "endings", "a file where the folder should be");
  ASSERT_NO_FATAL_FAILURE(stop_while_the_reply_is_refused());
  const auto lost = lines_with(slurp(root_ / "stdout"), "Run endings lost at the stop");
  ASSERT_EQ(lost.size(), 1u) << slurp(root_ / "stdout");
  EXPECT_NE(lost[0].find(run), std::string::npos) << lost[0];
  EXPECT_NE(lost[0].find(R"("replyBytes": 11)"), std::string::npos) << lost[0];
  const auto each = lines_with(slurp(root_ / "stdout"), "Run ending lost");
  ASSERT_EQ(each.size(), 1u);
  EXPECT_NE(each[0].find("Hello world"), std::string::npos) << each[0];
}

// Two runs whose tools finished while another process holds the store's
// write lock, and two runs still streaming into it: each ending waits only
// for its own blocks, the stop ends by its deadline with both endings kept,
// and the next start stores them completed, with their figures, and
// repairs the streaming runs as cut off.
TEST_F(RunEnding, AStopWhileRunsStreamIntoALockedStoreEndsByItsDeadline) {
  claude_replies_in_two_deltas("Hello ", "world", 7, 3);
  env_.set("FAKE_CLI_GATE", gate().string());
  env_.set("FAKE_CLI_LINE_DELAY_MS", "50");
  migrate();
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::vector<std::string> threads = threads_in_one_project(4);
  const std::vector<std::string> finishing{threads[0], threads[1]}, streaming{threads[2], threads[3]};
  Sqlite other(db_file());
  const auto stored_texts = [&](const std::string& like) {
    return other.column("SELECT content FROM invocation_content_blocks WHERE type = 'text' AND content LIKE '" +
                        like + "'").size();
  };
  for (const auto& t : finishing) api("POST", "/messages/thread/" + t, 201, Json{{"content", "please greet"}});
  ASSERT_TRUE(within(20s, [&] { return stored_texts("Hello world") == 2; })) << "the replies never streamed";
  // Twenty seconds of text each, far past the stop.
  std::vector<std::string> parts;
  for (int i = 0; i < 400; ++i) parts.push_back("part " + std::to_string(i) + ". ");
  claude_streams(parts, std::pair{1, 1});
  for (const auto& t : streaming) api("POST", "/messages/thread/" + t, 201, Json{{"content", "please talk"}});
  ASSERT_TRUE(within(20s, [&] { return stored_texts("part 0.%") == 2; })) << "the long runs never streamed";

  other.exec("BEGIN EXCLUSIVE");
  open_gate();
  // Both finished tools have returned, and the streaming runs' blocks are
  // being refused.
  ASSERT_TRUE(within(20s, [&] {
    const std::string out = slurp(root_ / "stdout");
    return lines_with(out, "[PERF] CLI execution completed").size() >= 2 &&
           !lines_with(out, "flushContentBlocks: failed to persist content blocks").empty();
  }));
  const auto stopping = std::chrono::steady_clock::now();
  const Exit e = stop();
  const auto took = std::chrono::steady_clock::now() - stopping;
  other.exec("COMMIT");
  EXPECT_EQ(e.code, 0) << e.err;
  std::printf("stop with 2 held endings and 2 streaming runs on a locked store: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(lines_with(e.out, "engine: runs still going at shutdown").empty()) << e.out;
  EXPECT_EQ(lines_with(e.out, "Run ending kept for the next start").size(), 2u) << e.out.substr(e.out.size() - 4000);
  EXPECT_TRUE(lines_with(e.out, "Run ending lost").empty());

  env_.unset("FAKE_CLI_GATE");
  start(config());
  for (const auto& t : finishing) {
    EXPECT_TRUE(within(20s, [&] { return run_status(t) == "completed"; })) << run_status(t);
    EXPECT_EQ(replies(t), std::vector<std::string>{"Hello world"});
    EXPECT_EQ(api("GET", "/threads/" + t + "/invocations", 200)[0].value("inputTokens", 0), 7);
  }
  for (const auto& t : streaming) {
    EXPECT_TRUE(within(20s, [&] { return run_status(t) == "interrupted"; })) << run_status(t);
  }
  EXPECT_TRUE(fs::is_empty(data() / "run" / "endings"));
  EXPECT_EQ(stop().code, 0);
}

// The store refuses one run's ending for good (a trigger on its record),
// and the stop keeps that ending: at the next start it is tried for its
// bound, and the run the stop cut off beside it is repaired meanwhile.
TEST_F(RunEnding, AnEndingTheStoreNeverTakesHoldsUpNoOtherRepair) {
  env_.set("FAKE_CLI_LINE_DELAY_MS", "50");
  const std::string stuck = start_run();
  ASSERT_FALSE(HasFailure());
  const std::string stuck_run = api("GET", "/threads/" + stuck + "/invocations", 200)[0].value("id", "");
  const std::string project = api("GET", "/threads/" + stuck, 200).value("projectId", "");
  const std::string cut = api("POST", "/threads/project/" + project, 201, Json{{"name", "cut"}}).value("id", "");
  Sqlite other(db_file());
  other.exec("CREATE TRIGGER refuse_one BEFORE UPDATE ON agent_invocations WHEN NEW.id = '" + stuck_run +
             "' AND NEW.status <> 'running' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  // Its tool has read its script before the next run's is written.
  ASSERT_TRUE(within(20s, [&] {
    return other.column("SELECT id FROM invocation_content_blocks WHERE content = 'Hello world'").size() == 1;
  }));
  // The other run streams on past the stop.
  std::vector<std::string> parts;
  for (int i = 0; i < 400; ++i) parts.push_back("part " + std::to_string(i) + ". ");
  claude_streams(parts, std::pair{1, 1});
  api("POST", "/messages/thread/" + cut, 201, Json{{"content", "please talk"}});
  ASSERT_TRUE(within(20s, [&] {
    return other.column("SELECT id FROM invocation_content_blocks WHERE content LIKE 'part 0.%'").size() == 1;
  }));
  open_gate();
  ASSERT_TRUE(within(20s, [&] {
    return slurp(root_ / "stdout").find("database or disk is full") != std::string::npos;
  })) << "the ending was never tried";
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
  ASSERT_TRUE(fs::exists(data() / "run" / "endings" / (stuck_run + ".json")));

  start(config());
  EXPECT_TRUE(within(20s, [&] { return run_status(cut) == "interrupted"; })) << run_status(cut);
  EXPECT_EQ(run_status(stuck), "running");
  EXPECT_TRUE(fs::exists(data() / "run" / "endings" / (stuck_run + ".json")));
  EXPECT_EQ(stop().code, 0);
}

TEST_F(RunEnding, APostWaitsForAKeptEndingTheStoreRefusesOnSqlite) {
  migrate();
  std::unique_ptr<Sqlite> other;
  a_post_waits_for_a_kept_ending({.yaml = config(),
                                  .refuse =
                                      [&] {
                                        other = std::make_unique<Sqlite>(db_file());
                                        other->exec(kRefuseReplies);
                                      },
                                  .let_go = [&] { other->exec("DROP TRIGGER refuse_replies"); }});
}

TEST_F(RunEnding, APostWaitsForAKeptEndingTheStoreRefusesOnMariaDb) {
  if (!PrivateMariaDb::available()) GTEST_SKIP() << "mariadbd, mariadb-install-db or mariadb is missing";
  PrivateMariaDb db(root_ / "mariadb");
  ASSERT_TRUE(db.create(schema_up(fs::path(ORBANA_SOURCE_DIR) / "sql-change" / "v1.0.0" / "mysql")))
      << slurp(root_ / "mariadb" / "commands.log") << slurp(root_ / "mariadb" / "mysql.err");
  write(root_ / "refuse.sql",
        "DELIMITER //\n"
        "CREATE TRIGGER orbana.refuse_replies BEFORE INSERT ON orbana.messages FOR EACH ROW "
        "BEGIN IF NEW.role = 'agent' THEN SIGNAL SQLSTATE 'HY000' SET MESSAGE_TEXT = 'database or disk is full'; "
        "END IF; END//\nDELIMITER ;\n");
  a_post_waits_for_a_kept_ending(
      {.yaml = config_on(db),
       .refuse = [&] { ASSERT_EQ(db.sql("source " + (root_ / "refuse.sql").string()), 0) << slurp(root_ / "mariadb" / "commands.log"); },
       .let_go = [&] { ASSERT_EQ(db.sql("DROP TRIGGER orbana.refuse_replies"), 0); }});
}

// A run cut off by a stop, repaired at the next start: its text is a turn
// it did not finish, and the next agent's prompt says so.
TEST_F(RunEnding, TheNextPromptShowsARepairedRunsTextAsUnfinished) {
  const std::string thread = cut_off_run();
  ASSERT_FALSE(HasFailure());
  env_.unset("FAKE_CLI_GATE");
  env_.set("FAKE_CLI_RECORD", (root_ / "record.json").string());
  start(config());
  ASSERT_TRUE(within(20s, [&] { return run_status(thread) == "interrupted"; })) << run_status(thread);
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "go on"}});
  ASSERT_TRUE(within(20s, [&] { return fs::exists(root_ / "record.json"); }));
  const std::string prompt = Json::parse(slurp(root_ / "record.json")).value("stdin", "");
  const auto said = prompt.find("Hello world");
  ASSERT_NE(said, std::string::npos) << prompt;
  EXPECT_NE(prompt.find("（未完成：运行中断）"), std::string::npos) << prompt;
  EXPECT_EQ(stop().code, 0);
}

// A left-over run whose repair the store holds up: a message posted to its
// thread meanwhile waits for it, and once the run is repaired its reply
// stands where its run did, before the new answer.
TEST_F(RunEnding, ARepairedReplyStandsWhereItsRunDid) {
  const std::string thread = cut_off_run();
  ASSERT_FALSE(HasFailure());
  const std::string left = api_free_run_id();
  Sqlite other(db_file());
  other.exec("CREATE TRIGGER refuse_left BEFORE UPDATE ON agent_invocations WHEN NEW.id = '" + left +
             "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  env_.unset("FAKE_CLI_GATE");
  claude_replies_in_two_deltas("Second ", "answer", 1, 1);
  start(config());
  const Json posted = api("POST", "/messages/thread/" + thread, 201, Json{{"content", "go on"}});
  EXPECT_TRUE(posted.contains("waiting")) << posted;
  EXPECT_EQ(api("GET", "/threads/" + thread + "/invocations", 200).size(), 1u);
  other.exec("DROP TRIGGER refuse_left");
  EXPECT_TRUE(within(30s, [&] {
    const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
    return runs.size() == 2 && runs[0].value("status", "") == "completed" &&
           runs[1].value("status", "") == "interrupted";
  })) << api("GET", "/threads/" + thread + "/invocations", 200);
  EXPECT_EQ(replies(thread), (std::vector<std::string>{"Hello world", "Second answer"}));
  EXPECT_EQ(stop().code, 0);
}

// On a MariaDB whose statements carry at most 1 MiB: a reply and a prompt
// longer than that end their runs completed, their texts cut to fit with
// the marker and the reply's block whole in pieces; and a run cut off by a
// restart beside them is repaired.
TEST_F(RunEnding, TextsLongerThanOneMariaDbStatementAreStoredCut) {
  if (!PrivateMariaDb::available()) GTEST_SKIP() << "mariadbd, mariadb-install-db or mariadb is missing";
  PrivateMariaDb db(root_ / "mariadb");
  db.add_option("--max-allowed-packet=1M");
  ASSERT_TRUE(db.create(schema_up(fs::path(ORBANA_SOURCE_DIR) / "sql-change" / "v1.0.0" / "mysql")))
      << slurp(root_ / "mariadb" / "commands.log") << slurp(root_ / "mariadb" / "mysql.err");
  const std::string yaml = config_on(db);
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < 12; ++i) {
    parts.push_back(std::string(100 * 1000, static_cast<char>('a' + i)));
    whole += parts.back();
  }
  claude_streams(parts, std::pair{7, 3});
  write(gate(), "open");
  env_.set("FAKE_CLI_GATE", gate().string());
  start(yaml);
  EXPECT_NE(slurp(root_ / "stdout").find("max_allowed_packet is below 64 MiB"), std::string::npos);
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string long_reply = project_and_thread();
  const std::string project = api("GET", "/threads/" + long_reply, 200).value("projectId", "");
  const auto thread = [&] { return api("POST", "/threads/project/" + project, 201, Json{{"name", "t"}}).value("id", ""); };
  api("POST", "/messages/thread/" + long_reply, 201, Json{{"content", "write a lot"}});
  EXPECT_TRUE(within(30s, [&] { return run_status(long_reply) == "completed"; })) << run_status(long_reply);
  const auto said = replies(long_reply);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_LT(said[0].size(), 1u << 20);
  EXPECT_NE(said[0].find("truncated"), std::string::npos);
  EXPECT_EQ(said[0].substr(0, 1000), whole.substr(0, 1000));
  EXPECT_EQ(api("GET", "/threads/" + long_reply + "/invocations", 200)[0].value("inputTokens", 0), 7);

  // Two messages of 600 kB: the second run's prompt holds both.
  claude_replies_in_two_deltas("Read ", "both", 1, 1);
  const std::string long_prompt = thread();
  for (int i = 0; i < 2; ++i) {
    api("POST", "/messages/thread/" + long_prompt, 201, Json{{"content", std::string(600 * 1000, 'm')}});
    EXPECT_TRUE(within(30s, [&] {
      const Json runs = api("GET", "/threads/" + long_prompt + "/invocations", 200);
      return runs.size() == static_cast<std::size_t>(i + 1) && runs[0].value("status", "") == "completed";
    })) << api("GET", "/threads/" + long_prompt + "/invocations", 200).dump().substr(0, 2000);
  }
  EXPECT_EQ(replies(long_prompt), (std::vector<std::string>{"Read both", "Read both"}));

  // A run the restart cuts off.
  fs::remove(gate());
  const std::string cut = thread();
  api("POST", "/messages/thread/" + cut, 201, Json{{"content", "please greet"}});
  ASSERT_TRUE(within(20s, [&] { return run_status(cut) == "running"; }));
  ASSERT_EQ(stop().code, 0);
  write(gate(), "open");
  start(yaml);
  EXPECT_TRUE(within(30s, [&] { return run_status(cut) == "interrupted"; })) << run_status(cut);
  EXPECT_EQ(run_status(long_reply), "completed");
  EXPECT_EQ(stop().code, 0);
}

TEST_F(RunEnding, AKeptEndingNamingAnotherThreadIsSetAside) {
  start_with_kept_ending_changed([](Json& doc, const std::string& other) {
    doc["invocation"]["threadId"] = other;
    doc["reply"]["threadId"] = other;
  });
}

TEST_F(RunEnding, AKeptEndingSayingRunningIsSetAside) {
  start_with_kept_ending_changed([](Json& doc, const std::string&) { doc["invocation"]["status"] = "running"; });
}

// A start whose kept ending the store refuses: the run, with no process
// behind it, says in its answers that its ending waits, and a page open on
// its thread hears when the store takes it; from then on the run reads as
// it ended.
TEST_F(RunEnding, ARunWhoseKeptEndingWaitsSaysSoUntilItIsStored) {
  const std::string thread = start_run();
  ASSERT_FALSE(HasFailure());
  Sqlite other(db_file());
  ASSERT_NO_FATAL_FAILURE(open_gate_into_refused_replies(other));
  ASSERT_EQ(stop().code, 0);
  const std::string run = api_free_run_id();
  ASSERT_TRUE(fs::exists(data() / "run" / "endings" / (run + ".json")));

  start(config());
  ASSERT_TRUE(within(20s, [&] {
    return slurp(root_ / "stdout").find("Kept run ending not stored") != std::string::npos;
  })) << "the kept ending was never tried";
  Json listed = api("GET", "/threads/" + thread + "/invocations", 200);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("status", ""), "running");
  EXPECT_EQ(listed[0].value("endingWaits", false), true) << listed[0];
  Json one = api("GET", "/invocations/" + run, 200);
  EXPECT_EQ(one.value("status", ""), "running");
  EXPECT_EQ(one.value("endingWaits", false), true) << one;

  orbana::ws::testing::WsTestClient page(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(page.status(), 101);
  other.exec("DROP TRIGGER refuse_replies");
  bool heard = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !heard && std::chrono::steady_clock::now() < until;) {
    auto text = page.next_within(500ms);
    if (!text) continue;
    const Json e = Json::parse(*text, nullptr, false);
    heard = e.value("type", "") == "ending_waits" &&
            e["payload"] == Json({{"invocationId", run}, {"waits", false}});
  }
  EXPECT_TRUE(heard) << "the page never heard the ending stored";
  // Told once stored: read at once, the run has its own status.
  one = api("GET", "/invocations/" + run, 200);
  EXPECT_EQ(one.value("status", ""), "completed");
  EXPECT_FALSE(one.contains("endingWaits")) << one;
  listed = api("GET", "/threads/" + thread + "/invocations", 200);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("endingWaits")) << listed[0];
  expect_stored_whole(thread);
}

// A kill while the stop writes a run's kept ending, its file half written:
// the next start removes what is left of the file, and repairs the run as
// one the stop kept nothing for, its streamed text its reply.
TEST_F(RunEnding, AKillWhileAnEndingIsKeptLeavesNoFileBehind) {
  const fs::path gates = root_ / "gates";
  fs::create_directories(gates);
  env_.set("ORBANA_FAULT_POINTS", "ending.keep");
  env_.set("ORBANA_FAULT_GATES", gates.string());
  const std::string thread = start_run();
  ASSERT_FALSE(HasFailure());
  Sqlite other(db_file());
  ASSERT_NO_FATAL_FAILURE(open_gate_into_refused_replies(other));
  signal_child(pid_, SIGTERM);
  ASSERT_TRUE(within(20s, [&] { return fs::exists(gates / "ending.keep.held"); })) << slurp(root_ / "stdout");
  std::vector<fs::path> kept;
  for (const auto& f : fs::directory_iterator(data() / "run" / "endings")) kept.push_back(f.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].filename().string().find(".json.tmp"), std::string::npos) << kept[0];
  // Its head is written, the line feed after it is not.
  const std::string partial = slurp(kept[0]);
  EXPECT_NE(partial.find("\"invocation\""), std::string::npos);
  EXPECT_EQ(partial.find('\n'), std::string::npos);
  signal_child(pid_, SIGKILL);
  wait_exit(pid_);
  other.exec("DROP TRIGGER refuse_replies");
  env_.unset("ORBANA_FAULT_POINTS");
  env_.unset("ORBANA_FAULT_GATES");
  // What the store holds of the streamed text; the rest went with the kill.
  const auto streamed = other.column("SELECT content FROM invocation_content_blocks WHERE type = 'text'");
  ASSERT_EQ(streamed.size(), 1u);
  ASSERT_FALSE(streamed[0].empty());

  start(config());
  EXPECT_TRUE(within(20s, [&] { return run_status(thread) == "interrupted"; })) << run_status(thread);
  EXPECT_EQ(replies(thread), streamed);
  EXPECT_TRUE(fs::is_empty(data() / "run" / "endings"));
  EXPECT_EQ(stop().code, 0);
}

}  // namespace
