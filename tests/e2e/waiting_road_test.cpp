// Messages that wait for their thread's turn, through the built server on a
// migrated SQLite file with the fake Claude CLI held at its exit by a gate
// file: they outlive a kill and a stop, a run the store refuses at the
// moment the thread frees is tried again, one whose turn comes as a stop
// begins runs after the next start, their list is bounded (large posts at
// once are refused only when it is full), listed, announced and can be
// taken back, and a cancel says which one runs next.
// A post to a thread that is not there stores nothing.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "db_file.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

class WaitingRoad : public AgentServer {
 protected:
  // Every run replies "Noted." and then waits for the gate before it ends.
  void start_gated() {
    claude_replies_in_two_deltas("No", "ted.", 1, 1);
    env_.set("FAKE_CLI_GATE", gate().string());
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config()));
    ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  }
  fs::path gate() const { return root_ / "cli.gate"; }
  fs::path db_file() const { return data() / "sqlite" / "orbana.db"; }
  void open_gate() { write(gate(), "go"); }

  Json runs(const std::string& thread) { return api("GET", "/threads/" + thread + "/invocations", 200); }

  // Posts "first" and waits until its run goes; gives the run's id.
  std::string first_run_going(const std::string& thread) {
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "first"}});
    std::string id;
    EXPECT_TRUE(within(20s, [&] {
      const Json r = runs(thread);
      if (r.size() != 1 || r[0].value("status", "") != "running") return false;
      id = r[0].value("id", "");
      return true;
    })) << runs(thread);
    return id;
  }

  // The input and status of each run, oldest first (the route lists the
  // newest first).
  std::vector<std::string> run_trail(const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& r : runs(thread)) out.insert(out.begin(), r.value("input", "") + ":" + r.value("status", ""));
    return out;
  }

  // Waits until the thread's runs are `want`; true when they got there.
  bool runs_become(const std::string& thread, const std::vector<std::string>& want) {
    const bool got = within(60s, [&] { return run_trail(thread) == want; });
    EXPECT_TRUE(got) << ::testing::PrintToString(run_trail(thread));
    return got;
  }

  // "user:<text>" or "agent:<text>" of each of the thread's messages.
  std::vector<std::string> conversation(const std::string& thread) {
    std::vector<std::string> out;
    const Json page = api("GET", "/messages/thread/" + thread + "?limit=100", 200);
    for (const auto& m : page["messages"]) {
      out.push_back(m.value("role", "") + ":" + m.value("content", ""));
    }
    return out;
  }

  // The bytes the server has logged: its output and its log files.
  std::uintmax_t logged_bytes() const {
    std::uintmax_t n = fs::file_size(root_ / "stdout");
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file() && e.path().filename().string().find(".log") != std::string::npos) n += e.file_size();
    }
    return n;
  }

  std::vector<std::string> waiting_texts(const std::string& thread) {
    std::vector<std::string> out;
    const Json list = api("GET", "/messages/thread/" + thread + "/waiting", 200);
    for (const auto& m : list["messages"]) {
      out.push_back(m.value("content", ""));
    }
    return out;
  }

  // Two messages wait behind a run held at the gate; the server then goes
  // by `signal`, and the next start answers both, in order, with neither
  // as history in the other's prompt.
  void waiting_messages_outlive(int signal) {
    ASSERT_NO_FATAL_FAILURE(start_gated());
    const std::string thread = project_and_thread();
    const std::string first = first_run_going(thread);
    for (const auto& [text, place] : {std::pair{"second", 1}, std::pair{"third", 2}}) {
      const Json posted = api("POST", "/messages/thread/" + thread, 201, Json{{"content", text}});
      EXPECT_EQ(posted["waiting"]["position"], place) << posted;
      EXPECT_EQ(posted["waiting"].value("behindInvocationId", ""), first) << posted;
    }
    if (signal == SIGKILL) {
      signal_child(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    } else {
      const Exit e = stop();
      EXPECT_EQ(e.code, 0) << e.out << e.err;
    }
    open_gate();
    ASSERT_NO_FATAL_FAILURE(start(config()));
    if (!runs_become(thread, {"first:interrupted", "second:completed", "third:completed"})) return;
    // A stop keeps what the cut-off run had streamed as its reply, when it
    // had streamed it by then; that is the stop's own business.
    std::vector<std::string> got = conversation(thread);
    if (signal == SIGTERM && got.size() > 1 && got[1] == "agent:Noted.") got.erase(got.begin() + 1);
    EXPECT_EQ(got, (std::vector<std::string>{"user:first", "user:second", "agent:Noted.", "user:third",
                                             "agent:Noted."}));
    EXPECT_TRUE(waiting_texts(thread).empty());
    const Json second = api("GET", "/invocations/" + runs(thread)[1].value("id", ""), 200);  // newest first
    EXPECT_EQ(second.value("fullPrompt", "").find("third"), std::string::npos)
        << "a message still waiting is history in another run's prompt";
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
  }
};

TEST_F(WaitingRoad, WaitingMessagesOutliveAKill) { waiting_messages_outlive(SIGKILL); }

TEST_F(WaitingRoad, WaitingMessagesOutliveAStop) { waiting_messages_outlive(SIGTERM); }

// The store refuses the waiting message's run at the moment the thread
// frees: the message keeps its place, is tried again, and runs once the
// store takes it.
TEST_F(WaitingRoad, ARunRefusedAsTheThreadFreesIsTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const std::string thread = project_and_thread();
  first_run_going(thread);
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "second"}});
  Sqlite other(db_file());
  other.exec(
      "CREATE TRIGGER refuse_runs BEFORE INSERT ON agent_invocations WHEN NEW.input = 'second' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  open_gate();
  ASSERT_TRUE(within(20s, [&] {
    return slurp(root_ / "stdout").find("A waiting message could not be dispatched") != std::string::npos;
  })) << "the waiting message's run was never tried";
  EXPECT_EQ(waiting_texts(thread), std::vector<std::string>{"second"});
  other.exec("DROP TRIGGER refuse_runs");
  runs_become(thread, {"first:completed", "second:completed"});
  EXPECT_EQ(conversation(thread),
            (std::vector<std::string>{"user:first", "agent:Noted.", "user:second", "agent:Noted."}));
  EXPECT_TRUE(waiting_texts(thread).empty());
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// A thread holds so many waiting messages; the next post is refused with a
// text for the person and nothing of it is kept.
TEST_F(WaitingRoad, AFullWaitingListRefusesThePost) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const std::string thread = project_and_thread();
  first_run_going(thread);
  for (int i = 1; i <= 20; ++i) {
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "wait " + std::to_string(i)}});
  }
  const Json refused = api("POST", "/messages/thread/" + thread, 429, Json{{"content", "one too many"}});
  EXPECT_EQ(refused.value("error", ""),
            "此会话等待中的消息已达上限（最多 20 条、共 16 MiB），请等待当前 Agent 完成，或撤回等待中的消息后再发送");
  const auto waiting = waiting_texts(thread);
  EXPECT_EQ(waiting.size(), 20u);
  EXPECT_EQ(waiting.front(), "wait 1");
  EXPECT_EQ(waiting.back(), "wait 20");
  EXPECT_EQ(conversation(thread), std::vector<std::string>{"user:first"});
}

// Twenty posts of 1 MiB at once to a busy thread: each is answered for a
// true reason (as many wait as the list's 16 MiB hold, each stored once at
// the place it was told, the rest are told the list is full; none hears
// that the store is unavailable or busy), however long each waits for the
// thread's turn; the log carries a preview of each; and when they take
// their turns, they go in the list's order, each prompt carrying its own
// message and a history bounded by bytes.
TEST_F(WaitingRoad, LargePostsAtOnceToABusyThreadWaitOrAreToldTheListIsFull) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const std::string thread = project_and_thread();
  first_run_going(thread);
  const std::uintmax_t logged_before = logged_bytes();
  const auto texts = large_texts(20);
  const auto answers = post_at_once(thread, texts);
  const auto in_order = expect_waiting_in_order_or_full(thread, texts, answers);
  EXPECT_LT(logged_bytes() - logged_before, std::uintmax_t{1} << 20) << "the posts' texts were logged whole";

  open_gate();
  Json all;
  ASSERT_TRUE(within(180s, [&] {
    all = runs(thread);
    return all.size() == 17u && std::all_of(all.begin(), all.end(), [](const Json& r) {
             return r.value("status", "") == "completed";
           });
  })) << all.size();
  std::vector<std::string> ran, waited;
  for (const auto& r : all) ran.insert(ran.begin(), r.value("input", "").substr(0, 20));  // newest first
  ran.erase(ran.begin());  // "first"
  for (const auto& t : in_order) waited.push_back(t.substr(0, 20));
  EXPECT_EQ(ran, waited) << "the waiting messages ran out of their order";
  // The newest run has every other large message before it.
  const Json last = api("GET", "/invocations/" + all[0].value("id", ""), 200);
  const std::string prompt = last.value("fullPrompt", "");
  EXPECT_GT(prompt.size(), texts[0].size());
  EXPECT_LT(prompt.size(), texts[0].size() + (96 << 10)) << "the history is not bounded";
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// The store refuses a thread's runs while a hundred posts arrive, each
// finding the thread free with messages waiting: the thread keeps one road
// that tries the turn again, so the server's threads stay bounded, and
// once the store takes runs again every message still waiting is answered
// once, in the order it was posted; the others were taken back.
TEST_F(WaitingRoad, AHundredPostsToAThreadWhoseRunsAreRefusedKeepOneRoad) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const std::string thread = project_and_thread();
  first_run_going(thread);
  Sqlite other(db_file());
  other.exec(
      "CREATE TRIGGER refuse_runs BEFORE INSERT ON agent_invocations WHEN NEW.input <> 'first' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "m0"}});
  open_gate();
  ASSERT_TRUE(within(20s, [&] {
    return slurp(root_ / "stdout").find("A waiting message could not be dispatched") != std::string::npos;
  })) << "the waiting message's run was never tried";
  ASSERT_TRUE(runs_become(thread, {"first:completed"}));
  const auto server_threads = [&] {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  const int before = server_threads();
  int most = before;
  std::vector<std::string> answered{"first:completed", "m0:completed"};
  for (int i = 1; i <= 100; ++i) {
    const std::string text = "m" + std::to_string(i);
    const Json posted = api("POST", "/messages/thread/" + thread, 201, Json{{"content", text}});
    EXPECT_TRUE(posted.contains("waiting")) << posted;
    if (i % 10 == 0) {
      answered.push_back(text + ":completed");
    } else {
      api("DELETE", "/messages/thread/" + thread + "/waiting/" + posted.value("id", ""), 200);
    }
    most = std::max(most, server_threads());
  }
  EXPECT_GT(before, 0);
  EXPECT_LE(most - before, 8) << "threads grew with the posts: " << before << " then " << most;
  other.exec("DROP TRIGGER refuse_runs");
  runs_become(thread, answered);
  EXPECT_TRUE(waiting_texts(thread).empty());
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// A waiting message whose turn comes just as a stop begins keeps its place
// and runs after the next start. The fault point holds the turn's run
// until the stop begins, after the engine let it in and before anything of
// it is stored.
TEST_F(WaitingRoad, AWaitingMessageWhoseTurnComesAsAStopBeginsRunsAfterTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const std::string thread = project_and_thread();
  first_run_going(thread);
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "second"}});
  Exit e = stop();
  ASSERT_EQ(e.code, 0) << e.err;

  env_.set("ORBANA_FAULT_POINTS", "run.admit");
  fs::create_directories(root_ / "gates");
  env_.set("ORBANA_FAULT_GATES", (root_ / "gates").string());
  open_gate();
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_TRUE(within(20s, [&] { return fs::exists(root_ / "gates" / "run.admit.held"); }))
      << "the waiting message's turn never came";
  e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
  {
    Sqlite other(db_file());
    EXPECT_EQ(other.column("SELECT content FROM waiting_messages"), std::vector<std::string>{"second"});
    EXPECT_EQ(other.column("SELECT COUNT(*) FROM agent_invocations WHERE input = 'second'"),
              std::vector<std::string>{"0"});
  }

  env_.unset("ORBANA_FAULT_POINTS");
  env_.unset("ORBANA_FAULT_GATES");
  ASSERT_NO_FATAL_FAILURE(start(config()));
  runs_become(thread, {"first:interrupted", "second:completed"});
  EXPECT_TRUE(waiting_texts(thread).empty());
  e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

// A post to a free thread that waits for a store another process holds
// while the stop begins: its run never reached its tool, so the post is
// answered as waiting, and at the next start its message runs once, with
// no run of it cut off.
TEST_F(WaitingRoad, APostCaughtByTheStopInABusyStoreRunsOnceAfterTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  open_gate();
  const std::string thread = project_and_thread();
  Sqlite other(db_file());
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE threads SET name = name");
  std::size_t resolved = lines_with(slurp(root_ / "stdout"), "[PERF] resolveConfigAndBaseAgent").size();
  orbana::http::ClientResponse posted;
  std::thread post([&] {
    orbana::http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/messages/thread/" + thread;
    req.headers.add("Content-Type", "application/json");
    req.body = orbana::dump_json(Json{{"content", "caught"}});
    req.timeout = 60s;
    auto r = orbana::http::fetch(req);
    posted = r ? std::move(*r) : orbana::http::ClientResponse{.status = -1, .headers = {}, .body = r.error().message()};
  });
  // On its way to the store, which the other connection holds.
  EXPECT_TRUE(within(20s, [&] {
    return lines_with(slurp(root_ / "stdout"), "[PERF] resolveConfigAndBaseAgent").size() > resolved;
  }));
  signal_child(pid_, SIGTERM);
  EXPECT_TRUE(within(20s, [&] { return slurp(root_ / "stdout").find("Shutting down server...") != std::string::npos; }));
  other.exec("COMMIT");
  post.join();
  const Exit e = wait_exit(pid_);
  pid_ = -1;
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(posted.status, 201) << posted.body;
  EXPECT_NE(posted.body.find("\"waiting\""), std::string::npos) << posted.body;
  EXPECT_EQ(other.column("SELECT COUNT(*) FROM agent_invocations WHERE input = 'caught'"),
            std::vector<std::string>{"0"});

  ASSERT_NO_FATAL_FAILURE(start(config()));
  runs_become(thread, {"caught:completed"});
  EXPECT_EQ(conversation(thread), (std::vector<std::string>{"user:caught", "agent:Noted."}));
  EXPECT_TRUE(waiting_texts(thread).empty());
  const Exit last = stop();
  EXPECT_EQ(last.code, 0) << last.err;
}

// Every tab sees the waiting list, as a route and as events; a message
// taken back is never answered; a cancel of the run says what goes next.
TEST_F(WaitingRoad, WaitingMessagesAreListedTakenBackAndNamedByACancel) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const std::string thread = project_and_thread();
  orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(browser.status(), 101);
  const std::string first = first_run_going(thread);
  std::vector<std::string> ids;
  for (const char* text : {"a", "b", "c"}) {
    ids.push_back(api("POST", "/messages/thread/" + thread, 201, Json{{"content", text}}).value("id", ""));
  }
  EXPECT_EQ(waiting_texts(thread), (std::vector<std::string>{"a", "b", "c"}));

  api("DELETE", "/messages/thread/" + thread + "/waiting/" + ids[1], 200);
  EXPECT_EQ(api("DELETE", "/messages/thread/" + thread + "/waiting/" + ids[1], 404).value("error", ""),
            "该消息不在等待中（已开始处理或已撤回）");
  EXPECT_EQ(waiting_texts(thread), (std::vector<std::string>{"a", "c"}));
  // The browser heard each change, the take-back last.
  std::vector<std::vector<std::string>> heard;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((heard.size() < 4 || heard.back().size() != 2) && std::chrono::steady_clock::now() < until) {
    auto text = browser.next_within(500ms);
    if (!text) continue;
    const Json e = Json::parse(*text, nullptr, false);
    if (e.is_discarded() || e.value("type", "") != "waiting_messages") continue;
    std::vector<std::string> list;
    for (const auto& m : e["payload"]["messages"]) list.push_back(m.value("id", ""));
    heard.push_back(std::move(list));
  }
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[2], (std::vector<std::string>{ids[0], ids[1], ids[2]}));
  EXPECT_EQ(heard[3], (std::vector<std::string>{ids[0], ids[2]}));

  const Json cancelled = api("POST", "/invocations/" + first + "/cancel", 200);
  EXPECT_EQ(cancelled["next"].value("id", ""), ids[0]) << cancelled;
  EXPECT_EQ(cancelled["next"].value("content", ""), "a") << cancelled;
  open_gate();
  runs_become(thread, {"first:cancelled", "a:completed", "c:completed"});
  EXPECT_EQ(conversation(thread),
            (std::vector<std::string>{"user:first", "user:a", "agent:Noted.", "user:c", "agent:Noted."}));
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// A waiting "@reviewer" is routed when its turn comes, by the same rule as
// the same message posted fresh in the same project: whatever took the
// role out of reach, the thread gets the note the fresh post's answer
// gives, and no other role answers it.
TEST_F(WaitingRoad, AWaitingMessageIsRoutedAtItsTurnAsAFreshOneIs) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const std::string team = "00000000-0000-4000-8000-000000000201";
  const std::string entry = "00000000-0000-4000-8000-000000000101";
  const std::string entry_alone =
      api("POST", "/workflows", 201, Json{{"name", "entry alone"}, {"agentIds", Json::array({entry})}})
          .value("id", "");
  struct Case {
    const char* name;
    // Whether the project names a team of its own, which wins over the
    // thread's, while the message waits.
    bool project_team;
    std::function<void(const std::string& reviewer, const std::string& project)> take_out;
  };
  const std::vector<Case> cases = {
      {"out of the team", false,
       [&](const std::string&, const std::string&) {
         api("PUT", "/workflows/" + team, 200, Json{{"agentIds", Json::array({entry})}});
       }},
      {"deleted", false,
       [&](const std::string& reviewer, const std::string&) {
         api("PUT", "/workflows/" + team, 200, Json{{"agentIds", Json::array({entry})}});
         api("DELETE", "/agents/" + reviewer, 204);
       }},
      {"the project's team switched", true,
       [&](const std::string&, const std::string& project) {
         api("PUT", "/projects/" + project, 200, Json{{"workflowTemplateId", entry_alone}});
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reviewer = api("POST", "/agents", 201,
                                     Json{{"name", "Reviewer " + std::to_string(++n)},
                                          {"role", "code_reviewer"},
                                          {"systemPrompt", "You review."},
                                          {"mentionPatterns", Json::array({"@reviewer"})}})
                                     .value("id", "");
    api("PUT", "/workflows/" + team, 200, Json{{"agentIds", Json::array({entry, reviewer})}});
    fs::remove(gate());
    const std::string waiting = project_and_thread();
    const std::string project = api("GET", "/threads/" + waiting, 200).value("projectId", "");
    if (c.project_team) {
      const std::string with_reviewer =
          api("POST", "/workflows", 201,
              Json{{"name", std::string("with reviewer ") + c.name}, {"agentIds", Json::array({entry, reviewer})}})
              .value("id", "");
      api("PUT", "/projects/" + project, 200, Json{{"workflowTemplateId", with_reviewer}});
    }
    first_run_going(waiting);
    api("POST", "/messages/thread/" + waiting, 201, Json{{"content", "@reviewer please check"}});
    c.take_out(reviewer, project);
    open_gate();
    runs_become(waiting, {"first:completed"});
    const std::string fresh =
        api("POST", "/threads/project/" + project, 201, Json{{"name", "Fresh thread"}}).value("id", "");
    const Json posted = api("POST", "/messages/thread/" + fresh, 201, Json{{"content", "@reviewer please check"}});
    const std::string note = posted.value("notice", "");
    EXPECT_FALSE(note.empty()) << posted;
    EXPECT_TRUE(within(20s, [&] {
      return conversation(waiting) == std::vector<std::string>{"user:first", "agent:Noted.",
                                                               "user:@reviewer please check", "agent:" + note};
    })) << ::testing::PrintToString(conversation(waiting));
    EXPECT_EQ(run_trail(waiting), std::vector<std::string>{"first:completed"});
    EXPECT_TRUE(run_trail(fresh).empty());
  }
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

// A post to a thread that never was, or was deleted, is refused and stores
// nothing, whether or not it would start an agent.
TEST_F(WaitingRoad, APostToAThreadThatIsNotThereStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(start_gated());
  const std::string deleted = project_and_thread();
  api("DELETE", "/threads/" + deleted, 204);
  for (const std::string& thread : {deleted, std::string("5e1f0c0a-0000-4000-8000-00000000abcd")}) {
    for (const bool skip : {false, true}) {
      SCOPED_TRACE(thread + (skip ? " without an agent" : ""));
      const Json refused = api("POST", "/messages/thread/" + thread, 404,
                               Json{{"content", "anyone?"}, {"skipAgentTrigger", skip}});
      EXPECT_EQ(refused.value("error", ""), "thread not found");
    }
  }
  Sqlite other(db_file());
  EXPECT_EQ(other.column("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(other.column("SELECT COUNT(*) FROM waiting_messages"), std::vector<std::string>{"0"});
}

}  // namespace
