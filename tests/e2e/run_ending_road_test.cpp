// A run that ends while the store refuses its final write: the built server
// on a migrated SQLite file, the fake Claude CLI held at its exit by a gate
// file, and another connection to the same file that holds its write lock
// past the server's busy timeout, or a trigger that refuses the reply the
// way a full disk does. The ending must land whole once the store takes it.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "agent_server.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

template <typename F>
bool within(std::chrono::milliseconds limit, F&& done) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

// A connection of the test's own to the server's database file.
class Sqlite {
 public:
  explicit Sqlite(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Sqlite() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

class RunEnding : public AgentServer {
 protected:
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

  // The run ended completed with its reply and its figures, once.
  void expect_stored_whole(const std::string& thread) {
    EXPECT_TRUE(within(30s, [&] { return run_status(thread) == "completed"; })) << run_status(thread);
    EXPECT_EQ(replies(thread), std::vector<std::string>{"Hello world"});
    const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value("output", ""), "Hello world");
    EXPECT_EQ(runs[0].value("inputTokens", 0), 7) << runs[0];
    EXPECT_EQ(api("GET", "/invocations/running", 200), Json::parse(R"({"instances":[]})"));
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
  // What a full disk does to the reply's insert, and to nothing else.
  other.exec(
      "CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  open_gate();
  ASSERT_TRUE(within(20s, [&] {
    return slurp(root_ / "stdout").find("database or disk is full") != std::string::npos;
  })) << "the reply was never tried";
  std::this_thread::sleep_for(1s);
  // Refused: neither half of the ending is stored.
  EXPECT_EQ(run_status(thread), "running");
  EXPECT_TRUE(replies(thread).empty());
  other.exec("DROP TRIGGER refuse_replies");
  expect_stored_whole(thread);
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

}  // namespace
