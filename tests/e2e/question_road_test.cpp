// Where a person's message, an answer to an agent's question and an agent's
// hand-off go, through the built server with the fake agent CLIs: each
// reaches the role it names, or the thread says why not.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_server.h"
#include "db_file.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

constexpr const char* kDeveloper = "00000000-0000-4000-8000-000000000101";
constexpr const char* kDefaultTeam = "00000000-0000-4000-8000-000000000201";

class QuestionRoad : public AgentServer {
 protected:
  fs::path db_file() const { return data() / "sqlite" / "orbana.db"; }

  void start_with(const std::string& type, const char* cli) {
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config() + "human_task:\n  enabled: true\n"));
    ASSERT_NO_FATAL_FAILURE(use_cli(type, cli));
  }

  // A role answering `handle`; its id.
  std::string add_role(const std::string& name, const std::string& handle) {
    return api("POST", "/agents", 201,
               Json{{"name", name}, {"role", "code_reviewer"}, {"systemPrompt", "You help."},
                    {"mentionPatterns", Json::array({handle})}})
        .value("id", "");
  }

  // The default team, whose entry role is the Developer, now holds `ids`.
  void team_of(const std::vector<std::string>& ids) {
    api("PUT", std::string("/workflows/") + kDefaultTeam, 200, Json{{"agentIds", ids}});
  }

  // A new thread of the one project.
  std::string new_thread() {
    if (project_.empty()) {
      fs::create_directories(root_ / "project");
      project_ = api("POST", "/projects", 201, Json{{"name", "Demo"}, {"localPath", (root_ / "project").string()}})
                     .value("id", "");
    }
    return api("POST", "/threads/project/" + project_, 201, Json{{"name", "A thread"}}).value("id", "");
  }

  Json runs(const std::string& thread) { return api("GET", "/threads/" + thread + "/invocations", 200); }

  // The thread's runs, newest first, once it holds `n` and none goes.
  Json runs_ended(const std::string& thread, std::size_t n) {
    Json all;
    const bool ended = within(30s, [&] {
      all = runs(thread);
      return all.size() == n && std::none_of(all.begin(), all.end(), [](const Json& r) {
               const std::string st = r.value("status", "");
               return st == "pending" || st == "running";
             });
    });
    EXPECT_TRUE(ended) << all;
    return all;
  }

  Json messages(const std::string& thread) {
    return api("GET", "/messages/thread/" + thread + "?limit=50", 200)["messages"];
  }

  // "<status>|<output>" of the thread's stored question block with this
  // tool call id; empty without one.
  std::string question_in_replies(const std::string& thread, const std::string& tool_id) {
    for (const auto& m : messages(thread)) {
      for (const auto& b : m.value("contentBlocks", Json::array())) {
        if (b.value("type", "") == "question" && b.value("toolId", "") == tool_id) {
          return b.value("status", "") + "|" + b.value("output", "");
        }
      }
    }
    return {};
  }

  // "<status>|<output>" of the question block with this tool call id among
  // the run's blocks, as a page reloading the thread reads them; empty
  // without one.
  std::string question_in_run(const std::string& invocation, const std::string& tool_id) {
    for (const auto& b : api("GET", "/invocations/" + invocation + "/blocks", 200).value("blocks", Json::array())) {
      if (b.value("type", "") == "question" && b.value("toolId", "") == tool_id) {
        return b.value("status", "") + "|" + b.value("output", "");
      }
    }
    return {};
  }

  // Posts to a new thread and waits until its one run asks and its task is
  // pending; gives the thread and the run.
  std::pair<std::string, std::string> asked_in_new_thread(const std::string& text) {
    const std::string thread = new_thread();
    post(thread, text);
    std::string inv;
    EXPECT_TRUE(within(20s, [&] {
      const Json all = runs(thread);
      if (all.size() != 1) return false;
      inv = all[0].value("id", "");
      return !task_of(inv, "pending").is_null();
    })) << runs(thread);
    return {thread, inv};
  }

  // The human task of the invocation, as listed under `status`; null when
  // there is none.
  Json task_of(const std::string& invocation, const std::string& status) {
    for (const auto& t : api("GET", "/human-tasks?status=" + status, 200)) {
      if (t.value("invocationId", "") == invocation) return t;
    }
    return Json();
  }

  // Answers a question as the page does.
  orbana::http::ClientResponse answer(const std::string& thread, const std::string& tool_id, const std::string& text) {
    return call("POST", "/api/v1/agents/question/" + thread + "/answer",
                {{"Content-Type", "application/json"}, {"X-User-ID", "u1"}},
                orbana::dump_json(Json{{"toolCallId", tool_id}, {"answer", text}}));
  }

  Json post(const std::string& thread, const std::string& text) {
    return api("POST", "/messages/thread/" + thread, 201, Json{{"content", text}});
  }

  // The message's metadata value under `key`; empty without one.
  static std::string meta(const Json& m, const std::string& key) {
    const Json md = m.value("metadata", Json::object());
    return md.is_object() ? md.value(key, "") : std::string();
  }

  // The Claude CLI in its markers mode, the Developer and a Reviewer
  // ("@reviewer") in the team, and a new thread.
  void start_claude_team() {
    env_.set("FAKE_CLI_MODE", "markers");
    env_.unset("FAKE_CLI_SCRIPT");
    ASSERT_NO_FATAL_FAILURE(start_with("claude_code", FAKE_CLAUDE_BIN));
    reviewer = add_role("Reviewer", "@reviewer");
    team_of({kDeveloper, reviewer});
    thread = new_thread();
  }

  // Adds the payloads of events of `type` the page heard since last asked.
  static void hear(orbana::ws::testing::WsTestClient& page, std::string_view type, std::vector<Json>& heard) {
    for (auto text = page.next_within(100ms); text; text = page.next_within(100ms)) {
      const Json e = Json::parse(*text, nullptr, false);
      if (!e.is_discarded() && e.value("type", "") == type) heard.push_back(e["payload"]);
    }
  }
  static void hear_answers(orbana::ws::testing::WsTestClient& page, std::vector<Json>& heard) {
    hear(page, "question_answered", heard);
  }
  // The one "question_ended" the page hears, within ten seconds.
  static Json ended_heard(orbana::ws::testing::WsTestClient& page) {
    std::vector<Json> heard;
    if (!within(10s, [&] {
          hear(page, "question_ended", heard);
          return !heard.empty();
        })) {
      return Json();
    }
    hear(page, "question_ended", heard);
    EXPECT_EQ(heard.size(), 1u) << Json(heard);
    return heard[0];
  }

  std::string project_;
  std::string reviewer;  // set by start_claude_team
  std::string thread;    // set by start_claude_team
};

// A message to another role while the entry role's question waits goes to
// that role and leaves the question waiting; the answer then reaches the
// role that asked.
TEST_F(QuestionRoad, AMessageToAnotherRoleLeavesTheQuestionWaiting) {
  ASSERT_NO_FATAL_FAILURE(start_claude_team());

  post(thread, "[[question]]");
  const std::string asked = runs_ended(thread, 1)[0].value("id", "");
  ASSERT_TRUE(within(10s, [&] { return !task_of(asked, "pending").is_null(); }));

  post(thread, "@reviewer please look at the tests");
  const Json after = runs_ended(thread, 2);
  EXPECT_EQ(after[0].value("agentConfigId", ""), reviewer);
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "waiting_user_input|");
  EXPECT_FALSE(task_of(asked, "pending").is_null()) << "the question's task closed without its role hearing";

  const auto r = answer(thread, "toolu_q1", "blue");
  EXPECT_EQ(r.status, 200) << r.body;
  const Json answered = runs_ended(thread, 3);
  EXPECT_EQ(answered[0].value("agentConfigId", ""), kDeveloper);
  EXPECT_EQ(answered[0].value("input", ""), "blue");
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "success|blue");
  EXPECT_FALSE(task_of(asked, "completed").is_null());
}

// A Claude question waits in its stored reply; cancelling its task from the
// to-do list ends it there as not answered, the pages showing it hear so,
// and a later answer is refused without starting anyone.
TEST_F(QuestionRoad, AStoredQuestionWhoseTaskIsCancelledCannotBeAnswered) {
  ASSERT_NO_FATAL_FAILURE(start_claude_team());
  post(thread, "[[question]]");
  const std::string asked = runs_ended(thread, 1)[0].value("id", "");
  Json task;
  ASSERT_TRUE(within(10s, [&] { return !(task = task_of(asked, "pending")).is_null(); }));

  orbana::ws::testing::WsTestClient page(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(page.status(), 101);
  api("PUT", "/human-tasks/" + task.value("id", "") + "/cancel", 200);
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "cancelled|任务已取消");
  // A page showing the question hears it ended, and why.
  EXPECT_EQ(ended_heard(page), Json({{"invocationId", asked}, {"toolId", ""}, {"reason", "任务已取消"}}));
  const auto late = answer(thread, "toolu_q1", "blue");
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(runs(thread).size(), 1u);
}

// A role that is not the team's entry asks; the page's answer reaches that
// role, in its own session, and is kept as the person's message. A second
// answer is refused.
TEST_F(QuestionRoad, ANonEntryRolesQuestionIsAnsweredByThatRoleInItsSession) {
  env_.set("FAKE_CLI_RECORD", (root_ / "claude-record.json").string());
  ASSERT_NO_FATAL_FAILURE(start_claude_team());

  post(thread, "@reviewer [[question]]");
  const Json asked = runs_ended(thread, 1)[0];
  ASSERT_EQ(asked.value("agentConfigId", ""), reviewer);
  ASSERT_EQ(asked.value("status", ""), "interrupted");
  const std::string session = asked.value("sessionId", "");
  ASSERT_FALSE(session.empty()) << asked;

  orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(browser.status(), 101);
  const auto r = answer(thread, "toolu_q1", "blue");
  ASSERT_EQ(r.status, 200) << r.body;
  // The page showing the question hears it answered.
  Json heard;
  EXPECT_TRUE(within(10s, [&] {
    for (auto text = browser.next_within(100ms); text; text = browser.next_within(100ms)) {
      const Json e = Json::parse(*text, nullptr, false);
      if (!e.is_discarded() && e.value("type", "") == "question_answered") heard = e["payload"];
    }
    return !heard.is_null();
  }));
  EXPECT_EQ(heard.value("invocationId", ""), asked.value("id", "")) << heard;
  EXPECT_EQ(heard.value("answer", ""), "blue") << heard;
  const Json answered = runs_ended(thread, 2)[0];
  EXPECT_EQ(answered.value("agentConfigId", ""), reviewer);
  EXPECT_EQ(answered.value("input", ""), "blue");
  const Json record = Json::parse(slurp(root_ / "claude-record.json"));
  const auto argv = record["argv"].get<std::vector<std::string>>();
  const auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end()) << record["argv"];
  EXPECT_EQ(resume + 1 != argv.end() ? *(resume + 1) : "", session);

  const Json all = messages(thread);
  const auto person = std::find_if(all.begin(), all.end(), [](const Json& m) {
    return m.value("role", "") == "user" && m.value("content", "") == "blue";
  });
  ASSERT_NE(person, all.end()) << all;
  EXPECT_EQ(person->value("agentId", ""), "u1");
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "success|blue");

  const auto again = answer(thread, "toolu_q1", "red");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(runs(thread).size(), 2u);
}

// OpenCode keeps its run alive while it asks. Ending the question from the
// to-do list, or stopping the run, ends both: the run is cancelled, the
// question is stored as not answered with the reason, an answer sent later
// is refused, and the thread takes the next message.
TEST_F(QuestionRoad, EndingAWaitingQuestionEndsItsRunAndTheThreadMovesOn) {
  env_.set("FAKE_CLI_MODE", "question");
  ASSERT_NO_FATAL_FAILURE(start_with("open_code", FAKE_OPENCODE_BIN));
  Sqlite db(db_file());
  struct Way {
    const char* name;
    std::string (*path)(const Json& task, const std::string& invocation);
    const char* method;
    const char* reason;
  };
  const Way ways[] = {
      {"the task is cancelled", [](const Json& t, const std::string&) { return "/human-tasks/" + t.value("id", "") + "/cancel"; },
       "PUT", "任务已取消"},
      {"the task is completed unanswered",
       [](const Json& t, const std::string&) { return "/human-tasks/" + t.value("id", "") + "/complete"; }, "PUT",
       "任务已完成，未回答"},
      {"the run is cancelled", [](const Json&, const std::string& inv) { return "/invocations/" + inv + "/cancel"; },
       "POST", "运行已取消"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string thread = new_thread();
    post(thread, "pick a colour");
    std::string inv;
    Json task;
    ASSERT_TRUE(within(20s, [&] {
      const Json all = runs(thread);
      if (all.size() != 1) return false;
      inv = all[0].value("id", "");
      task = task_of(inv, "pending");
      return !task.is_null();
    })) << runs(thread);
    EXPECT_EQ(runs(thread)[0].value("status", ""), "running");

    api(way.method, way.path(task, inv), 200);
    const Json ended = runs_ended(thread, 1);
    EXPECT_EQ(ended[0].value("status", ""), "cancelled");
    EXPECT_TRUE(task_of(inv, "pending").is_null());
    EXPECT_EQ(db.column("SELECT status || '|' || output FROM invocation_content_blocks WHERE invocation_id = '" + inv +
                        "' AND type = 'question'"),
              std::vector<std::string>{std::string("cancelled|") + way.reason});
    const auto late = answer(thread, "call_q1", "red");
    EXPECT_EQ(late.status, 409) << late.body;
    EXPECT_NE(late.body.find(way.reason), std::string::npos) << late.body;

    post(thread, "pick again");
    ASSERT_TRUE(within(20s, [&] { return runs(thread).size() == 2; })) << "the thread dropped the next message";
    const std::string next = runs(thread)[0].value("id", "");
    api("POST", "/invocations/" + next + "/cancel", 200);
  }
}

// An OpenCode question left waiting by a server that stopped (killed, or
// stopped in order) ends unanswered at the next start: its block is kept
// with the reason, its task is cancelled, and a late answer is told why.
TEST_F(QuestionRoad, AQuestionCutOffByAStopEndsUnansweredAtTheNextStart) {
  env_.set("FAKE_CLI_MODE", "question");
  ASSERT_NO_FATAL_FAILURE(start_with("open_code", FAKE_OPENCODE_BIN));
  const std::string yaml = slurp(root_ / "config.yaml");
  Sqlite db(db_file());
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
    const auto [thread, inv] = asked_in_new_thread("pick a colour");
    ASSERT_FALSE(HasFailure());
    // The question's block reaches the store a moment after its task: the
    // cut comes once both are there.
    ASSERT_TRUE(within(20s, [&] {
      return !db.column("SELECT status FROM invocation_content_blocks WHERE invocation_id = '" + inv +
                        "' AND type = 'question'")
                  .empty();
    }));

    signal_child(pid_, sig);
    wait_exit(pid_, 30s);
    ASSERT_NO_FATAL_FAILURE(start(yaml));
    const Json ended = runs_ended(thread, 1);
    EXPECT_EQ(ended[0].value("status", ""), "interrupted");
    EXPECT_TRUE(within(10s, [&] { return !task_of(inv, "cancelled").is_null(); }));
    EXPECT_TRUE(task_of(inv, "pending").is_null());
    EXPECT_EQ(db.column("SELECT status || '|' || output FROM invocation_content_blocks WHERE invocation_id = '" + inv +
                        "' AND type = 'question'"),
              std::vector<std::string>{"cancelled|服务器重启"});
    const auto late = answer(thread, "call_q1", "red");
    EXPECT_EQ(late.status, 409) << late.body;
    EXPECT_NE(late.body.find("服务器重启"), std::string::npos) << late.body;
  }
}

// Answers that race: while one answer is on its way to OpenCode, a second
// one is told the question was already answered; the thread is then
// deleted under the first, which is told the thread is gone rather than
// what the tool's closed channel said.
TEST_F(QuestionRoad, RacingAnswersAreToldWhatHappened) {
  env_.set("FAKE_CLI_MODE", "question");
  env_.set("FAKE_CLI_RESOLVE_HOLD", "1");
  const fs::path record = root_ / "opencode-record.jsonl";
  env_.set("FAKE_CLI_RECORD", record.string());
  ASSERT_NO_FATAL_FAILURE(start_with("open_code", FAKE_OPENCODE_BIN));
  const std::string thread = new_thread();
  post(thread, "pick a colour");
  ASSERT_TRUE(within(20s, [&] {
    const Json all = runs(thread);
    return all.size() == 1 && !task_of(all[0].value("id", ""), "pending").is_null();
  })) << runs(thread);

  orbana::http::ClientResponse first;
  std::thread sending([&] { first = answer(thread, "call_q1", "red"); });
  const bool delivering = within(20s, [&] {
    return fs::exists(record) && slurp(record).find("session/resolve_tool_call") != std::string::npos;
  });
  if (delivering) {
    const auto second = answer(thread, "call_q1", "blue");
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_NE(second.body.find("该问题已经回答过了"), std::string::npos) << second.body;
    api("DELETE", "/threads/" + thread, 204);
  }
  sending.join();
  ASSERT_TRUE(delivering) << "the answer never reached the tool";
  EXPECT_EQ(first.status, 404) << first.body;
  EXPECT_NE(first.body.find("thread not found"), std::string::npos) << first.body;
}

// A reply that hands off to a role outside the team leaves a note saying
// so; a person's "@name" of a role outside the team, or of one removed,
// starts nobody, and the post's answer and a note say why.
TEST_F(QuestionRoad, AnAddresseeOutsideTheTeamIsToldNotSilentlyReplaced) {
  claude_replies_in_two_deltas("@dev please ", "check it.", 3, 2);
  ASSERT_NO_FATAL_FAILURE(start_with("claude_code", FAKE_CLAUDE_BIN));
  add_role("Dev", "@dev");
  const std::string gone = add_role("Temp", "@temp");
  api("DELETE", "/agents/" + gone, 204);
  const std::string thread = new_thread();

  post(thread, "hello");
  runs_ended(thread, 1);
  Json note;
  ASSERT_TRUE(within(10s, [&] {
    for (const auto& m : messages(thread)) {
      if (meta(m, "notice") == "handoff_refused") note = m;
    }
    return !note.is_null();
  })) << messages(thread);
  EXPECT_NE(note.value("content", "").find("Dev"), std::string::npos) << note;

  const struct {
    const char* text;
    const char* named;
  } people[] = {{"@dev can you check?", "Dev"}, {"@temp are you there?", "Temp"}};
  std::size_t notes = 0;
  for (const auto& p : people) {
    SCOPED_TRACE(p.text);
    const Json posted = post(thread, p.text);
    ASSERT_TRUE(posted.contains("notice")) << posted;
    EXPECT_NE(posted.value("notice", "").find(p.named), std::string::npos) << posted;
    ++notes;
    std::size_t found = 0;
    for (const auto& m : messages(thread)) {
      if (meta(m, "notice") == "not_answered") ++found;
    }
    EXPECT_EQ(found, notes);
  }
  EXPECT_EQ(runs(thread).size(), 1u) << "another role answered the message";
}

// A hand-off is checked against the team as it is when the run ends: a
// role taken out of the team, and one removed, while the run went are not
// started, and the thread is told of each.
TEST_F(QuestionRoad, AHandOffIsCheckedAgainstTheTeamWhenTheRunEnds) {
  claude_replies_in_two_deltas("Done.\n@reviewer please check.\n", "@temp and you too.", 3, 2);
  env_.set("FAKE_CLI_GATE", (root_ / "cli.gate").string());
  ASSERT_NO_FATAL_FAILURE(start_with("claude_code", FAKE_CLAUDE_BIN));
  const std::string reviewer = add_role("Reviewer", "@reviewer");
  const std::string temp = add_role("Temp", "@temp");
  team_of({kDeveloper, reviewer, temp});
  const std::string thread = new_thread();

  post(thread, "go");
  ASSERT_TRUE(within(20s, [&] {
    const Json all = runs(thread);
    return all.size() == 1 && all[0].value("status", "") == "running";
  })) << runs(thread);
  team_of({kDeveloper});
  api("DELETE", "/agents/" + temp, 204);
  write(root_ / "cli.gate", "go");

  ASSERT_EQ(runs_ended(thread, 1)[0].value("agentConfigId", ""), kDeveloper);
  std::map<std::string, std::string> notes;  // handoffRefused -> content
  ASSERT_TRUE(within(10s, [&] {
    for (const auto& m : messages(thread)) {
      if (meta(m, "notice") == "handoff_refused") notes[meta(m, "handoffRefused")] = m.value("content", "");
    }
    return notes.size() == 2;
  })) << messages(thread);
  EXPECT_EQ(notes[reviewer], "A2A 交接被拒绝：Reviewer 不在此会话的工作流团队中，未被启动");
  EXPECT_EQ(notes[temp], "A2A 交接被拒绝：Temp 已被删除，未被启动");
  EXPECT_EQ(runs(thread).size(), 1u) << "a role outside the team was started";
}

// A role removed while its question waits takes the question with it: the
// question ends not answered, its task is cancelled (the to-do count
// drops), and an answer sent later says why.
TEST_F(QuestionRoad, RemovingARoleEndsTheQuestionsItLeftWaiting) {
  ASSERT_NO_FATAL_FAILURE(start_claude_team());
  post(thread, "@reviewer [[question]]");
  const std::string asked = runs_ended(thread, 1)[0].value("id", "");
  ASSERT_TRUE(within(10s, [&] { return !task_of(asked, "pending").is_null(); }));
  ASSERT_EQ(api("GET", "/human-tasks/stats", 200).value("pending", 0), 1);

  orbana::ws::testing::WsTestClient page(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(page.status(), 101);
  team_of({kDeveloper});
  api("DELETE", "/agents/" + reviewer, 204);
  EXPECT_EQ(ended_heard(page), Json({{"invocationId", asked}, {"toolId", ""}, {"reason", "提问的 Agent 已被删除"}}));
  EXPECT_FALSE(task_of(asked, "cancelled").is_null());
  EXPECT_EQ(api("GET", "/human-tasks/stats", 200).value("pending", 0), 0);
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "cancelled|提问的 Agent 已被删除");
  const auto late = answer(thread, "toolu_q1", "blue");
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_NE(late.body.find("提问的 Agent 已被删除"), std::string::npos) << late.body;
  EXPECT_EQ(runs(thread).size(), 1u);
}

// Every way an OpenCode question that waits, alive, ends unanswered tells
// the page showing it, once, why: the text its block now holds.
TEST_F(QuestionRoad, APageHearsWhyALiveQuestionEndedUnanswered) {
  env_.set("FAKE_CLI_MODE", "question");
  const fs::path pids = root_ / "opencode.pids";
  env_.set("FAKE_CLI_PID_FILE", pids.string());
  ASSERT_NO_FATAL_FAILURE(start_with("open_code", FAKE_OPENCODE_BIN));
  struct Way {
    const char* name;
    std::function<void(const std::string& thread, const std::string& inv, const std::string& role)> end;
    const char* reason;
  };
  const Way ways[] = {
      {"the CLI dies",
       [&](const std::string&, const std::string&, const std::string&) {
         const std::string all = slurp(pids);
         const std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
         ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(last)), SIGKILL), 0);
       },
       "提问的 Agent 已退出"},
      {"the run is cancelled",
       [&](const std::string&, const std::string& inv, const std::string&) {
         api("POST", "/invocations/" + inv + "/cancel", 200);
       },
       "运行已取消"},
      {"its task is cancelled",
       [&](const std::string&, const std::string& inv, const std::string&) {
         api("PUT", "/human-tasks/" + task_of(inv, "pending").value("id", "") + "/cancel", 200);
       },
       "任务已取消"},
      {"its role is removed",
       [&](const std::string&, const std::string&, const std::string& role) {
         team_of({kDeveloper});
         api("DELETE", "/agents/" + role, 204);
       },
       "提问的 Agent 已被删除"},
      {"its thread is deleted",
       [&](const std::string& thread, const std::string&, const std::string&) {
         api("DELETE", "/threads/" + thread, 204);
       },
       "会话已删除"},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string handle = "@asker" + std::to_string(++n);
    const std::string role = add_role("Asker" + std::to_string(n), handle);
    team_of({kDeveloper, role});
    const auto [thread, inv] = asked_in_new_thread(handle + " pick a colour");
    ASSERT_FALSE(inv.empty());
    orbana::ws::testing::WsTestClient page(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
    ASSERT_EQ(page.status(), 101);

    ASSERT_NO_FATAL_FAILURE(way.end(thread, inv, role));
    EXPECT_EQ(ended_heard(page), Json({{"invocationId", inv}, {"toolId", ""}, {"reason", way.reason}}));
    EXPECT_TRUE(within(10s, [&] { return task_of(inv, "pending").is_null(); }));
    if (std::string(way.reason) != "会话已删除") {
      EXPECT_EQ(question_in_run(inv, "call_q1"), std::string("cancelled|") + way.reason);
    }
  }
}

// The kept text of a failed run is marked, and the next agent's prompt
// shows it as unfinished rather than as that agent's finished turn.
TEST_F(QuestionRoad, AFailedRunsTextReachesTheNextPromptAsUnfinished) {
  ASSERT_NO_FATAL_FAILURE(start_claude_team());

  post(thread, "[[fail]]");
  ASSERT_EQ(runs_ended(thread, 1)[0].value("status", ""), "failed");
  Json kept;
  for (const auto& m : messages(thread)) {
    if (m.value("role", "") == "agent") kept = m;
  }
  ASSERT_FALSE(kept.is_null()) << messages(thread);
  EXPECT_EQ(meta(kept, "runStatus"), "failed") << kept;

  post(thread, "@reviewer finish it");
  const Json next = runs_ended(thread, 2)[0];
  const std::string prompt = next.value("fullPrompt", "");
  EXPECT_NE(prompt.find("**Developer**（未完成：运行失败）: "), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("**Developer**: "), std::string::npos) << prompt;
}

// A message posted while a run of the thread goes is answered once that run
// has ended, and two such messages in the order they came.
TEST_F(QuestionRoad, MessagesPostedWhileARunGoesAreAnsweredAfterIt) {
  env_.set("FAKE_CLI_MODE", "markers");
  env_.unset("FAKE_CLI_SCRIPT");
  env_.set("FAKE_CLI_MARKER_DELAY_MS", "100");
  ASSERT_NO_FATAL_FAILURE(start_with("claude_code", FAKE_CLAUDE_BIN));
  const std::string thread = new_thread();

  post(thread, "[[slow]]");
  ASSERT_TRUE(within(10s, [&] {
    const Json all = runs(thread);
    return all.size() == 1 && all[0].value("status", "") == "running";
  }));
  post(thread, "first while busy");
  post(thread, "second while busy");
  const Json all = runs_ended(thread, 3);
  std::vector<std::string> inputs;
  for (auto it = all.rbegin(); it != all.rend(); ++it) inputs.push_back(it->value("input", ""));
  EXPECT_EQ(inputs, (std::vector<std::string>{"[[slow]]", "first while busy", "second while busy"}));
}

// A typed message answers a stored question only when it reaches the role
// that asked: without its "@" the entry role answers and the question still
// waits; with it the asker runs with the message, the question's task
// closes, and the page hears the question answered as for the form's answer.
TEST_F(QuestionRoad, ATypedMessageAnswersAStoredQuestionOnlyWhenItReachesTheAsker) {
  ASSERT_NO_FATAL_FAILURE(start_claude_team());
  post(thread, "@reviewer [[question]]");
  const std::string asked = runs_ended(thread, 1)[0].value("id", "");
  ASSERT_TRUE(within(10s, [&] { return !task_of(asked, "pending").is_null(); }));
  orbana::ws::testing::WsTestClient page(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(page.status(), 101);
  std::vector<Json> heard;

  post(thread, "blue");
  EXPECT_EQ(runs_ended(thread, 2)[0].value("agentConfigId", ""), kDeveloper);
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "waiting_user_input|");
  EXPECT_FALSE(task_of(asked, "pending").is_null()) << "the question's task closed without its role hearing";

  post(thread, "@reviewer blue");
  const Json answered = runs_ended(thread, 3)[0];
  EXPECT_EQ(answered.value("agentConfigId", ""), reviewer);
  // The run's input is the message as typed; the question's answer is
  // what the message says without the mention that addressed the asker.
  EXPECT_EQ(answered.value("input", ""), "@reviewer blue");
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "success|blue");
  EXPECT_TRUE(task_of(asked, "pending").is_null());
  EXPECT_FALSE(task_of(asked, "completed").is_null());
  EXPECT_TRUE(within(10s, [&] {
    hear_answers(page, heard);
    return !heard.empty();
  }));
  hear_answers(page, heard);
  ASSERT_EQ(heard.size(), 1u) << Json(heard);
  EXPECT_EQ(heard[0].value("invocationId", ""), asked) << heard[0];
  EXPECT_EQ(heard[0].value("toolId", ""), "toolu_q1") << heard[0];
  EXPECT_EQ(heard[0].value("answer", ""), "blue") << heard[0];
}

// A person's long answer to a stored question is logged as a preview, as
// a post's text is, not whole.
TEST_F(QuestionRoad, ALongAnswerToAStoredQuestionIsLoggedAsAPreview) {
  ASSERT_NO_FATAL_FAILURE(start_claude_team());
  post(thread, "@reviewer [[question]]");
  const std::string asked = runs_ended(thread, 1)[0].value("id", "");
  ASSERT_TRUE(within(10s, [&] { return !task_of(asked, "pending").is_null(); }));
  std::string answer = "blue";
  while (answer.size() < 300 * 1024) answer += ", and a little more of blue";
  post(thread, "@reviewer " + answer);
  runs_ended(thread, 2);
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "success|" + answer);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  const auto lines = lines_with(slurp(data() / "logs" / "server.log"), "updatePreviousQuestionBlock: 更新 question block");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_LT(line.size(), 1024u) << line.substr(0, 1024);
}

// A typed message that would answer a question, but which the store
// refuses to keep, answers nothing: the post fails, the question still
// waits with its task, and once the store takes the message again it
// answers. Here the question is stored in an ended run's reply.
TEST_F(QuestionRoad, AStoredQuestionIsNotAnsweredByAMessageTheStoreRefuses) {
  ASSERT_NO_FATAL_FAILURE(start_claude_team());
  post(thread, "@reviewer [[question]]");
  const std::string asked = runs_ended(thread, 1)[0].value("id", "");
  ASSERT_TRUE(within(10s, [&] { return !task_of(asked, "pending").is_null(); }));
  {
    Sqlite other(db_file());
    other.exec("CREATE TRIGGER refuse_blue BEFORE INSERT ON messages WHEN NEW.content = '@reviewer blue' "
               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    const auto refused = call("POST", "/api/v1/messages/thread/" + thread, {{"Content-Type", "application/json"}},
                              orbana::dump_json(Json{{"content", "@reviewer blue"}}));
    EXPECT_GE(refused.status, 400) << refused.body;
    EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "waiting_user_input|");
    EXPECT_FALSE(task_of(asked, "pending").is_null()) << "the question's task closed for a message not kept";
    EXPECT_EQ(runs(thread).size(), 1u);
    other.exec("DROP TRIGGER refuse_blue");
  }
  post(thread, "@reviewer blue");
  runs_ended(thread, 2);
  EXPECT_EQ(question_in_replies(thread, "toolu_q1"), "success|blue");
  EXPECT_TRUE(task_of(asked, "pending").is_null());
}

// The same for the question a live OpenCode run waits on: the tool is not
// handed a message the store refused, so its run still waits.
TEST_F(QuestionRoad, ALiveQuestionIsNotAnsweredByAMessageTheStoreRefuses) {
  env_.set("FAKE_CLI_MODE", "question");
  ASSERT_NO_FATAL_FAILURE(start_with("open_code", FAKE_OPENCODE_BIN));
  const auto [thread, asked] = asked_in_new_thread("pick a colour");
  ASSERT_FALSE(HasFailure());
  {
    Sqlite other(db_file());
    other.exec("CREATE TRIGGER refuse_blue BEFORE INSERT ON messages WHEN NEW.content = 'blue' "
               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    const auto refused = call("POST", "/api/v1/messages/thread/" + thread, {{"Content-Type", "application/json"}},
                              orbana::dump_json(Json{{"content", "blue"}}));
    EXPECT_GE(refused.status, 400) << refused.body;
    EXPECT_FALSE(task_of(asked, "pending").is_null()) << "the tool was handed a message not kept";
    EXPECT_EQ(runs(thread)[0].value("status", ""), "running");
    other.exec("DROP TRIGGER refuse_blue");
  }
  post(thread, "blue");
  const Json all = runs_ended(thread, 1);
  EXPECT_EQ(all[0].value("status", ""), "completed") << all;
  EXPECT_EQ(question_in_replies(thread, "call_q1"), "success|blue");
}

// OpenCode asks without ending its run. A message for another role waits
// behind the question and says so; a typed message that reaches the role
// that asked is the question's answer: no run starts for it, the tool gets
// it without the mention that addressed the role and goes on, the task
// closes and the page hears the question answered.
TEST_F(QuestionRoad, ATypedMessageAnswersALiveQuestionOfTheRoleItReaches) {
  env_.set("FAKE_CLI_MODE", "question");
  ASSERT_NO_FATAL_FAILURE(start_with("open_code", FAKE_OPENCODE_BIN));
  const std::string other_role = add_role("Reviewer", "@reviewer");
  team_of({kDeveloper, other_role});
  const std::string thread = new_thread();
  post(thread, "pick a colour");
  std::string asked;
  ASSERT_TRUE(within(20s, [&] {
    const Json all = runs(thread);
    if (all.size() != 1) return false;
    asked = all[0].value("id", "");
    return !task_of(asked, "pending").is_null();
  })) << runs(thread);
  orbana::ws::testing::WsTestClient page(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(page.status(), 101);

  const Json for_other = post(thread, "@reviewer what do you think?");
  ASSERT_TRUE(for_other.contains("waiting")) << for_other;
  EXPECT_EQ(for_other["waiting"].value("behindInvocationId", ""), asked) << for_other;
  EXPECT_EQ(for_other["waiting"].value("behindQuestionId", ""), "call_q1") << for_other;
  EXPECT_FALSE(task_of(asked, "pending").is_null());

  const Json typed = post(thread, "@developer blue");
  EXPECT_FALSE(typed.contains("waiting")) << typed;
  Json all;
  ASSERT_TRUE(within(20s, [&] {
    all = runs(thread);
    return all.size() == 2 && all[1].value("status", "") == "completed";
  })) << all;
  EXPECT_EQ(all[1].value("id", ""), asked);
  EXPECT_EQ(all[0].value("agentConfigId", ""), other_role) << "the waiting message ran before the question's run ended";
  EXPECT_EQ(all[0].value("input", ""), "@reviewer what do you think?");
  EXPECT_EQ(question_in_replies(thread, "call_q1"), "success|blue");
  EXPECT_TRUE(task_of(asked, "pending").is_null());
  EXPECT_FALSE(task_of(asked, "completed").is_null());
  std::vector<std::string> said;
  for (const auto& m : messages(thread)) said.push_back(m.value("role", "") + ":" + m.value("content", ""));
  EXPECT_NE(std::find(said.begin(), said.end(), "user:@developer blue"), said.end()) << Json(said);
  EXPECT_NE(std::find(said.begin(), said.end(), "agent:answer: blue"), said.end()) << Json(said);
  std::vector<Json> heard;
  EXPECT_TRUE(within(10s, [&] {
    hear_answers(page, heard);
    return !heard.empty();
  }));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard[0].value("invocationId", ""), asked) << heard[0];
  EXPECT_EQ(heard[0].value("toolId", ""), "call_q1") << heard[0];
  EXPECT_EQ(heard[0].value("answer", ""), "blue") << heard[0];
  api("POST", "/invocations/" + all[0].value("id", "") + "/cancel", 200);
}

// CLIs number their tool calls alike (the fake asks "call_q1" every time,
// as models served locally count from zero): two runs in two threads that
// ask with one tool call id ask two questions, each kept with its own run.
// The one that ends unanswered keeps its block, so a reload of its thread
// shows why it ended; the other is still answered.
TEST_F(QuestionRoad, TwoRunsAskingWithOneToolCallIdKeepTheirOwnQuestions) {
  env_.set("FAKE_CLI_MODE", "question");
  ASSERT_NO_FATAL_FAILURE(start_with("open_code", FAKE_OPENCODE_BIN));
  Sqlite db(db_file());
  const auto [first_thread, first] = asked_in_new_thread("pick a colour");
  const auto [second_thread, second] = asked_in_new_thread("pick a colour");
  ASSERT_FALSE(HasFailure());

  api("PUT", "/human-tasks/" + task_of(first, "pending").value("id", "") + "/cancel", 200);
  EXPECT_EQ(runs_ended(first_thread, 1)[0].value("status", ""), "cancelled");
  EXPECT_EQ(db.column("SELECT invocation_id FROM invocation_content_blocks WHERE id = 'question-call_q1' "
                      "ORDER BY invocation_id"),
            (std::vector<std::string>{std::min(first, second), std::max(first, second)}));
  EXPECT_EQ(question_in_run(first, "call_q1"), "cancelled|任务已取消");
  EXPECT_EQ(question_in_run(second, "call_q1"), "waiting_user_input|");

  const auto r = answer(second_thread, "call_q1", "blue");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(runs_ended(second_thread, 1)[0].value("status", ""), "completed");
  EXPECT_EQ(question_in_run(second, "call_q1"), "success|blue");
  EXPECT_EQ(question_in_run(first, "call_q1"), "cancelled|任务已取消");
}

// Blocks stored before their key took in the run stay with their runs
// once the schema is brought up to date: two runs' questions of one tool
// call id, of which the older schema could keep only one, read back each
// with its run.
TEST_F(QuestionRoad, BlocksStoredBeforeTheUpgradeStayWithTheirRuns) {
  const fs::path schema = fs::path(ORBANA_SOURCE_DIR) / "sql-change" / "v1.0.0" / "sqlite";
  const fs::path before = root_ / "schema-before";
  fs::create_directories(before);
  for (const auto& e : fs::directory_iterator(schema)) {
    if (e.path().filename().string() < "00009") fs::copy_file(e.path(), before / e.path().filename());
  }
  const Exit old = run_to_end(MIGRATE_BIN, {"up", "--db", db_file().string(), "--dir", before.string()});
  ASSERT_EQ(old.code, 0) << old.out << old.err;
  const std::string runs_before[] = {"11111111-0000-4000-8000-000000000001", "11111111-0000-4000-8000-000000000002"};
  {
    Sqlite db(db_file());
    for (const std::string& run : runs_before) {
      db.exec("INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, status, input, created_at) "
              "VALUES ('" + run + "', '" + run + "', '" + std::string(kDeveloper) +
              "', 'developer', 'cancelled', 'pick', '2026-01-01 10:00:00 +0000 UTC')");
    }
    db.exec("INSERT INTO invocation_content_blocks (id, invocation_id, type, tool_name, tool_id, status, output, "
            "timestamp, created_at) VALUES ('question-call_q1', '" + runs_before[0] +
            "', 'question', 'AskUserQuestion', 'call_q1', 'cancelled', '任务已取消', 1, '2026-01-01 10:00:00 +0000 UTC'), "
            "('tool-call_1', '" + runs_before[1] + "', 'tool_use', 'bash', 'call_1', 'success', 'a.txt', 2, "
            "'2026-01-01 10:00:00 +0000 UTC')");
  }
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  EXPECT_EQ(question_in_run(runs_before[0], "call_q1"), "cancelled|任务已取消");
  {
    Sqlite db(db_file());
    db.exec("INSERT INTO invocation_content_blocks (id, invocation_id, type, tool_name, tool_id, status, output, "
            "timestamp, created_at) VALUES ('question-call_q1', '" + runs_before[1] +
            "', 'question', 'AskUserQuestion', 'call_q1', 'success', 'blue', 3, '2026-01-01 10:00:00 +0000 UTC')");
  }
  EXPECT_EQ(question_in_run(runs_before[0], "call_q1"), "cancelled|任务已取消");
  EXPECT_EQ(question_in_run(runs_before[1], "call_q1"), "success|blue");
  const Json tools = api("GET", "/invocations/" + runs_before[1] + "/blocks", 200)["blocks"];
  ASSERT_EQ(tools.size(), 2u) << tools;
  EXPECT_EQ(tools[0].value("id", ""), "tool-call_1");
}

// A run whose CLI waits for the person's answer is not inactive: with the
// inactivity limit at one second, an OpenCode question left unanswered for
// several still waits, its task pending, and its answer still reaches the
// tool. A run that says nothing and asks nothing is failed as inactive,
// and its ending says so, with no advice about sessions.
TEST_F(QuestionRoad, AWaitingQuestionOutlivesTheInactivityLimitAndASilentRunDoesNot) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  const std::string yaml = config() +
                           "human_task:\n  enabled: true\n"
                           "agent:\n  inactive_timeout: 1s\n  stale_sweep_interval: 100ms\n";
  env_.set("FAKE_CLI_MODE", "silent");
  ASSERT_NO_FATAL_FAILURE(start(yaml));
  ASSERT_NO_FATAL_FAILURE(use_cli("open_code", FAKE_OPENCODE_BIN));
  const std::string silent = new_thread();
  post(silent, "work quietly");
  const Json failed = runs_ended(silent, 1)[0];
  EXPECT_EQ(failed.value("status", ""), "failed");
  const std::string why = failed.value("output", "");
  EXPECT_NE(why.find("agent inactive for timeout, no output activity"), std::string::npos) << why;
  EXPECT_EQ(why.find("会话"), std::string::npos) << why;

  signal_child(pid_, SIGTERM);
  wait_exit(pid_, 30s);
  env_.set("FAKE_CLI_MODE", "question");
  ASSERT_NO_FATAL_FAILURE(start(yaml));
  const auto [thread, asked] = asked_in_new_thread("pick a colour");
  ASSERT_FALSE(HasFailure());
  std::this_thread::sleep_for(3s);
  const Json waiting = runs(thread);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].value("status", ""), "running") << waiting[0];
  EXPECT_FALSE(task_of(asked, "pending").is_null());
  EXPECT_EQ(question_in_run(asked, "call_q1"), "waiting_user_input|");

  const auto r = answer(thread, "call_q1", "blue");
  EXPECT_EQ(r.status, 200) << r.body;
  const Json done = runs_ended(thread, 1)[0];
  EXPECT_EQ(done.value("status", ""), "completed") << done;
  EXPECT_EQ(done.value("output", ""), "answer: blue");
}

// "@<a removed role>" is told the role was deleted after a restart as
// before it, whether posted fresh or waiting over the stop (posted behind
// a run while the role was there, removed before its turn); the entry role
// never gets it.
TEST_F(QuestionRoad, ARemovedRolesAddressIsToldAfterARestart) {
  claude_replies_in_two_deltas("on ", "it", 3, 2);
  env_.set("FAKE_CLI_GATE", (root_ / "cli.gate").string());
  ASSERT_NO_FATAL_FAILURE(start_with("claude_code", FAKE_CLAUDE_BIN));
  const std::string yaml = slurp(root_ / "config.yaml");
  const std::string temp = add_role("Temp", "@temp");
  team_of({kDeveloper, temp});
  const std::string thread = new_thread();
  post(thread, "go");
  ASSERT_TRUE(within(20s, [&] {
    const Json all = runs(thread);
    return all.size() == 1 && all[0].value("status", "") == "running";
  })) << runs(thread);
  const Json waited = post(thread, "@temp are you there?");
  ASSERT_TRUE(waited.contains("waiting")) << waited;
  team_of({kDeveloper});
  api("DELETE", "/agents/" + temp, 204);

  signal_child(pid_, SIGTERM);
  wait_exit(pid_, 30s);
  write(root_ / "cli.gate", "go");
  ASSERT_NO_FATAL_FAILURE(start(yaml));
  std::vector<std::string> notes;
  EXPECT_TRUE(within(20s, [&] {
    notes.clear();
    for (const auto& m : messages(thread)) {
      if (meta(m, "notice") == "not_answered") notes.push_back(m.value("content", ""));
    }
    return !notes.empty();
  })) << messages(thread);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "消息未送达：Temp 已被删除，没有 Agent 回答这条消息");

  const Json fresh = post(thread, "@temp still there?");
  EXPECT_EQ(fresh.value("notice", ""), "消息未送达：Temp 已被删除，没有 Agent 回答这条消息") << fresh;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(runs(thread).size(), 1u) << "another role answered a message for the removed one";
}

}  // namespace
