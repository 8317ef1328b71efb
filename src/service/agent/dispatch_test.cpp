// The user-message dispatch, the resume decision, the start-up reconciler
// and the content-block buffer, against a real SQLite file.

#include <gtest/gtest.h>

#include <algorithm>

#include "service/agent/test_engine.h"
#include "service/agent/startup_reconciler.h"
#include "base/test_env.h"
#include "service/agent/ending_spill.h"

namespace orbana::agent::testing {

using model::InvocationStatus;
namespace {


using Dispatch = EngineTest;

// A finished run of `config` in the thread, `ago` before now.
Uuid finished_run(EngineTest& t, repo::AgentInvocationRepository& repo, FakeClock& clock, const Uuid& thread,
                  const Uuid& config, model::InvocationStatus status, std::chrono::seconds ago, std::string session) {
  model::AgentInvocation inv;
  inv.id = Uuid::random();
  inv.thread_id = thread;
  inv.agent_config_id = config;
  inv.role = "developer";
  inv.agent_name = "Dev";
  inv.status = status;
  inv.created_at = clock.now() - ago - 10s;
  inv.completed_at = clock.now() - ago;
  inv.session_id = std::move(session);
  EXPECT_TRUE(repo.create(background(), inv));
  (void)t;
  return inv.id;
}

TEST_P(Dispatch, ResumeDecisions) {
  const auto other = make_config("Other", "reviewer");
  struct Case {
    const char* name;
    // config, status, ago, session
    std::vector<std::tuple<Uuid, InvocationStatus, std::chrono::seconds, std::string>> runs;
    std::string strategy;
    std::string session;
  };
  const std::vector<Case> cases = {
      {"same agent 3 minutes ago", {{config_->id, InvocationStatus::Completed, 180s, "s1"}}, "resume", "s1"},
      {"6 minutes ago", {{config_->id, InvocationStatus::Completed, 360s, "s1"}}, "", ""},
      {"another agent finished later",
       {{config_->id, InvocationStatus::Completed, 200s, "s1"}, {other->id, InvocationStatus::Failed, 60s, "s2"}},
       "",
       ""},
      {"interrupted counts", {{config_->id, InvocationStatus::Interrupted, 30s, "s3"}}, "resume", "s3"},
      {"cancelled does not count", {{config_->id, InvocationStatus::Cancelled, 30s, "s4"}}, "", ""},
      {"no session id still resumes", {{config_->id, InvocationStatus::Completed, 30s, ""}}, "resume", ""},
      {"nothing finished", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto thread = make_thread();
    for (const auto& [config, status, ago, session] : c.runs) {
      finished_run(*this, *invocations_, clock_, thread, config, status, ago, session);
    }
    const auto resume = internals().should_auto_resume(ctx(), thread, config_->id);
    ASSERT_TRUE(resume) << resume.error().message();
    EXPECT_EQ(model::to_text(resume->first), c.strategy);
    EXPECT_EQ(resume->second, c.session);
  }

  // A store that cannot read the runs is no "nothing finished": a new
  // session would lose the thread's conversation.
  const auto thread = make_thread();
  finished_run(*this, *invocations_, clock_, thread, config_->id, InvocationStatus::Completed, 30s, "s5");
  exec("ALTER TABLE agent_invocations RENAME TO runs_away");
  const auto refused = internals().should_auto_resume(ctx(), thread, config_->id);
  exec("ALTER TABLE runs_away RENAME TO agent_invocations");
  ASSERT_FALSE(refused) << model::to_text(refused->first);
  EXPECT_EQ(refused.error().message(), "failed to find recently completed invocations: database error");
}

// The previous reply's waiting question as a stored agent message, asked
// by the run `asked_by`.
void store_waiting_question(repo::MessageRepository& messages, const Uuid& thread, const Uuid& asked_by) {
  model::Message prev;
  prev.thread_id = thread;
  prev.role = model::MessageRole::Agent;
  prev.content = "which colour?";
  prev.message_type = "text";
  prev.content_blocks = R"([{"id":"question-q1","type":"question","timestamp":1,"status":"waiting_user_input",)"
                        R"("toolId":"q1","invocationId":")" +
                        asked_by.to_string() + R"("}])";
  EXPECT_TRUE(messages.create(background(), prev));
}

// A user message resumes the same agent's recent session and marks the
// previous reply's waiting question answered.
TEST_P(Dispatch, ResumeUpdatesPreviousQuestionBlock) {
  const Uuid asked_by =
      finished_run(*this, *invocations_, clock_, thread_id_, config_->id, InvocationStatus::Interrupted, 60s, "sess-prev");
  store_waiting_question(*messages_, thread_id_, asked_by);
  script_->push({emit(ChunkKind::Text, "ok")});
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "red"));
  ASSERT_TRUE(eventually([&] { return script_->seen().size() == 1; }));
  EXPECT_EQ(script_->seen()[0].session_id, "sess-prev");
  EXPECT_EQ(script_->seen()[0].session_strategy, SessionStrategy::Resume);
  {
    std::lock_guard l(human_tasks_.mu);
    EXPECT_EQ(human_tasks_.completed, std::vector<Uuid>{asked_by});
  }
  auto msgs = messages_->find_by_thread_id(ctx(), thread_id_, 10);
  ASSERT_TRUE(msgs);
  // Newest first: the reply may already be stored above the question.
  const auto asked =
      std::find_if(msgs->begin(), msgs->end(), [](const auto& m) { return m.content == "which colour?"; });
  ASSERT_NE(asked, msgs->end());
  auto blocks = blocks_from_json_text(asked->content_blocks.value_or("[]"));
  ASSERT_TRUE(blocks);
  EXPECT_EQ((*blocks)[0].status.text(), "success");
  EXPECT_EQ((*blocks)[0].output, "red");
  EXPECT_EQ((*blocks)[0].completed_at, db::now_millis(clock_));

  // The reply holds the blocks its own run streamed: the answered question
  // stays with the message that asked it.
  auto runs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(runs);
  for (const auto& r : *runs) ASSERT_TRUE(finished(r.id));
  msgs = messages_->find_by_thread_id(ctx(), thread_id_, 10);
  ASSERT_TRUE(msgs);
  const auto reply = std::find_if(msgs->begin(), msgs->end(), [](const auto& m) { return m.content == "ok"; });
  ASSERT_NE(reply, msgs->end());
  auto own = blocks_from_json_text(reply->content_blocks.value_or("[]"));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].type.text(), "text");
}

// A question asked longer ago than the resume window is answered by the
// next message all the same: the new session gets the message, the stored
// question reads answered and its human task ends.
TEST_P(Dispatch, MessageAfterTheResumeWindowAnswersTheQuestion) {
  const Uuid asked_by =
      finished_run(*this, *invocations_, clock_, thread_id_, config_->id, InvocationStatus::Interrupted, 0s, "sess-prev");
  store_waiting_question(*messages_, thread_id_, asked_by);
  clock_.advance(6min);
  script_->push({emit(ChunkKind::Text, "ok")});
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "blue"));
  ASSERT_TRUE(eventually([&] { return script_->seen().size() == 1; }));
  EXPECT_EQ(script_->seen()[0].session_id, "");
  {
    std::lock_guard l(human_tasks_.mu);
    EXPECT_EQ(human_tasks_.completed, std::vector<Uuid>{asked_by});
  }
  auto msgs = messages_->find_by_thread_id(ctx(), thread_id_, 10);
  ASSERT_TRUE(msgs);
  const auto asked =
      std::find_if(msgs->begin(), msgs->end(), [](const auto& m) { return m.content == "which colour?"; });
  ASSERT_NE(asked, msgs->end());
  auto blocks = blocks_from_json_text(asked->content_blocks.value_or("[]"));
  ASSERT_TRUE(blocks);
  EXPECT_EQ((*blocks)[0].status.text(), "success");
  EXPECT_EQ((*blocks)[0].output, "blue");
  auto runs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(runs);
  for (const auto& r : *runs) ASSERT_TRUE(finished(r.id));
}

// A message reads the thread's context once and applies the resume rule
// once; the run it starts builds its prompt from that same context. Only
// the routing of its reply reads the thread again, for the teams as they
// are when the run ends.
TEST_P(Dispatch, AMessageReadsTheThreadAndTheResumeRuleOnce) {
  const Uuid thread = make_team_thread(make_team({config_->id.to_string()}));
  script_->push({emit(ChunkKind::Text, "ok")});
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread, "hello"));
  auto invs = invocations_->find_by_thread_id(ctx(), thread);
  ASSERT_TRUE(invs);
  ASSERT_EQ(invs->size(), 1u);
  ASSERT_TRUE(finished(invs->front().id));
  EXPECT_EQ(log_sink_->count("shouldAutoResume:"), 1u);
  EXPECT_EQ(log_sink_->count("loadThreadContext: loaded"), 2u);
}

// A message to a busy thread waits for the run to end, unless that run is
// stale; waiting messages then go in the order they came.
TEST_P(Dispatch, BusyThreadMessagesWaitUnlessTheRunIsStale) {
  freeze_timer_ = true;
  script_->push({emit(ChunkKind::Text, "busy"), wait_cancel()});
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "first"));
  ASSERT_TRUE(eventually([&] { return !events_.of_type("agent_output_chunk").empty(); }));
  clock_.advance(300s);
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "second"));  // waits, no error
  EXPECT_EQ(internals().running_count(), 1u);
  EXPECT_EQ(invocations_->find_by_thread_id(ctx(), thread_id_)->size(), 1u);

  clock_.advance(301s);  // now 601 s quiet
  script_->push({emit(ChunkKind::Text, "after")});
  script_->push({emit(ChunkKind::Text, "later")});
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "third"));
  ASSERT_TRUE(eventually([&] { return invocations_->find_by_thread_id(ctx(), thread_id_)->size() == 3; }));
  auto invs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(invs);
  for (const auto& inv : *invs) ASSERT_TRUE(finished(inv.id));
  std::map<std::string, model::InvocationStatus> by_input;
  const auto after = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(after);
  for (const auto& inv : *after) by_input[inv.input] = inv.status;
  EXPECT_EQ(by_input["first"], InvocationStatus::Failed);
  EXPECT_EQ(by_input["second"], InvocationStatus::Completed);
  EXPECT_EQ(by_input["third"], InvocationStatus::Completed);
  std::vector<std::string> order;
  for (const auto& req : script_->seen()) order.push_back(req.input);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

// Many messages to one idle thread at once start exactly one run.
TEST_P(Dispatch, ConcurrentMessagesToOneThreadStartOneRun) {
  script_->push({emit(ChunkKind::Text, "only"), wait_cancel()});
  EngineImpl& e = engine();  // built before the threads share it
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      EXPECT_TRUE(e.spawn_agent_for_user_message(ctx(), thread_id_, "m" + std::to_string(i)));
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(invocations_->find_by_thread_id(ctx(), thread_id_)->size(), 1u);
  EXPECT_EQ(internals().running_count(), 1u);
}

// What a spawn for a person's message tells its caller, each way it can go,
// against what the store holds after it: the message with its run, the
// message alone, or neither. The message service decides from the outcome
// alone what is left to store and what the person is told.
TEST_P(Dispatch, TheOutcomeTellsHowFarAPersonsMessageGot) {
  freeze_timer_ = true;
  script_->by_input["keeps the thread busy"] = {emit(ChunkKind::Text, "busy"), wait_cancel()};
  const Uuid busy = make_thread();
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), busy, "keeps the thread busy"));
  ASSERT_TRUE(eventually([&] { return internals().running_count() == 1; }));
  const auto gone = make_agent("Gone", "devops", {"@gone"});
  ASSERT_TRUE(config_svc_->remove(ctx(), gone->id));
  const std::string nobody = "@gone are you there?";

  struct Case {
    const char* name;
    Uuid thread;
    std::string text;
    bool with_rows;
    bool refuse_runs;
    // The outcome.
    bool ok, run, tried, landed;
    std::string unanswered;
    // The store after it.
    bool message_kept, run_kept, waits;
  };
  const std::vector<Case> cases = {
      {"a free thread: the message lands with its run", make_thread(), "hello", true, false,
       true, true, true, true, "", true, true, false},
      {"a busy thread: the message lands in the waiting list", busy, "wait for me", true, false,
       true, false, true, true, "", false, false, true},
      {"the store refuses the run: neither lands", make_thread(), "refused", true, true,
       false, false, true, false, "", false, false, false},
      {"an unknown thread: nothing is begun", Uuid::random(), "lost", true, false,
       false, false, false, false, "", false, false, false},
      {"a removed role: the person is told, nothing is stored", make_thread(), nobody, true, false,
       true, false, false, false, "消息未送达：Gone 已被删除，没有 Agent 回答这条消息", false, false, false},
      {"the same from a caller that stores nothing: the team's choice answers", make_thread(), nobody, false, false,
       true, true, false, false, "", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Message m;
    m.thread_id = c.thread;
    m.role = model::MessageRole::User;
    m.content = c.text;
    m.message_type = "text";
    m.id = Uuid::random();
    const model::Message waits_as = m;
    WithRun with;
    if (c.with_rows) {
      with.store = [&](db::Executor& tx, const ContextPtr& cx) { return messages_->create(tx, cx, m); };
      with.waits_as = &waits_as;
    }
    if (c.refuse_runs) {
      exec("CREATE TRIGGER refuse_runs BEFORE INSERT ON agent_invocations BEGIN SELECT RAISE(ABORT, 'no runs'); END");
    }
    const SpawnOutcome out = engine().spawn_agent_for_user_message(ctx(), c.thread, c.text, std::move(with));
    if (c.refuse_runs) exec("DROP TRIGGER refuse_runs");

    EXPECT_EQ(out.status.has_value(), c.ok) << (out.status ? "" : out.status.error().message());
    if (c.refuse_runs) {
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().message().rfind("failed to create invocation: ", 0), 0u)
          << out.status.error().message();
    }
    EXPECT_EQ(out.run.has_value(), c.run);
    EXPECT_EQ(out.tried, c.tried);
    EXPECT_EQ(out.landed, c.landed);
    EXPECT_EQ(out.unanswered, c.unanswered);
    EXPECT_EQ(out.waiting.has_value(), c.waits);
    auto waiting = waiting_->list(ctx(), c.thread, /*with_content=*/true);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(std::any_of(waiting->begin(), waiting->end(),
                          [&](const auto& w) { return w.content == c.text && w.id == waits_as.id; }),
              c.waits);

    auto kept = messages_->find_by_thread_id(ctx(), c.thread, 100);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::any_of(kept->begin(), kept->end(), [&](const auto& k) { return k.content == c.text; }),
              c.message_kept);
    auto runs = invocations_->find_by_thread_id(ctx(), c.thread);
    ASSERT_TRUE(runs);
    std::vector<Uuid> answering;
    for (const auto& r : *runs) {
      if (r.input == c.text) answering.push_back(r.id);
    }
    EXPECT_EQ(answering.size(), c.run_kept ? 1u : 0u);
    if (out.run && answering.size() == 1) {
      EXPECT_EQ(out.run->id, answering.front());
      EXPECT_TRUE(finished(out.run->id));
    }
  }
}

// A line that starts with "@" stops the message only when it names a role
// the message cannot reach; any other "@" line is no address, and the
// team's entry role answers.
TEST_P(Dispatch, OnlyARoleTheMessageCannotReachStopsIt) {
  const auto entry = make_agent("Entry", "developer", {"@entry"});
  const auto no_patterns = make_agent("NoPat", "reviewer");
  const auto outsider = make_agent("Outsider", "architect", {"@outside-role"});
  const auto deleted = make_agent("Deleted", "devops", {"@deleted-role"});
  const Uuid team = make_team({entry->id.to_string(), no_patterns->id.to_string(), deleted->id.to_string()});
  ASSERT_TRUE(config_svc_->remove(ctx(), deleted->id));

  struct Case {
    const char* text;
    std::string unanswered;  // empty: the entry role answers
  };
  const Case cases[] = {
      {"@Override\npublic void run() {}", ""},
      {"@everyone the build is red", ""},
      {"@nopat please look", ""},
      {"  @deleted-role are you there?", "消息未送达：Deleted 已被删除，没有 Agent 回答这条消息"},
      {"hi\n@outside-role please review",
       "消息未送达：Outsider 不在此会话的工作流团队中，没有 Agent 回答这条消息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Uuid thread = make_team_thread(team);
    model::Message m;
    m.thread_id = thread;
    m.role = model::MessageRole::User;
    m.content = c.text;
    m.message_type = "text";
    WithRun with;
    with.store = [&](db::Executor& tx, const ContextPtr& cx) { return messages_->create(tx, cx, m); };
    const SpawnOutcome out = engine().spawn_agent_for_user_message(ctx(), thread, c.text, std::move(with));
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.unanswered, c.unanswered);
    auto runs = invocations_->find_by_thread_id(ctx(), thread);
    ASSERT_TRUE(runs);
    if (!c.unanswered.empty()) {
      EXPECT_TRUE(runs->empty());
      continue;
    }
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().agent_config_id, entry->id);
    ASSERT_TRUE(finished(runs->front().id));
  }
}

TEST_P(Dispatch, TeamEntryAgentAndFallbacks) {
  const auto a = make_config("A", "architect");
  const auto b = make_config("B", "developer");
  model::WorkflowTemplate t;
  t.id = Uuid::random();
  t.name = "team";
  t.agent_ids = R"([")" + b->id.to_string() + R"(",")" + a->id.to_string() + R"("])";
  t.transitions = R"([{"fromAgentId":")" + a->id.to_string() + R"(","toAgentId":")" + b->id.to_string() + R"("}])";
  ASSERT_TRUE(workflows_->create(ctx(), t));
  model::Thread th;
  th.id = Uuid::random();
  th.name = "team thread";
  th.status = "idle";
  th.current_phase = "requirement";
  th.workflow_template_id = t.id;
  ASSERT_TRUE(threads_->create(ctx(), th));
  script_->push({emit(ChunkKind::Text, "x")});
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), th.id, "go"));
  auto invs = invocations_->find_by_thread_id(ctx(), th.id);
  ASSERT_TRUE(invs);
  ASSERT_EQ(invs->size(), 1u);
  EXPECT_EQ(invs->front().agent_config_id, a->id);  // B is a transition target
  ASSERT_TRUE(finished(invs->front().id));

  auto missing = engine().spawn_agent_for_user_message(ctx(), Uuid::random(), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().has_code(kNoSuchThread)) << missing.error().message();

  t.agent_ids = R"(["not-a-uuid"])";
  t.transitions = "[]";
  ASSERT_TRUE(workflows_->update(ctx(), t));
  auto invalid = engine().spawn_agent_for_user_message(ctx(), th.id, "x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message().rfind("invalid agent id in workflow template: ", 0), 0u);

  exec("DELETE FROM agent_configs");
  config_svc_->invalidate_cache(a->id);
  config_svc_->invalidate_cache(b->id);
  config_svc_->invalidate_cache(config_->id);
  auto none = engine().spawn_agent_for_user_message(ctx(), thread_id_, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no agent config available");
}

TEST_P(Dispatch, SpawnAttachesHumanChainOnlyToPersonRequests) {
  engine();
  script_->push({emit(ChunkKind::Text, "a")});
  script_->push({emit(ChunkKind::Text, "b")});
  auto person = engine().spawn_agent(ctx(), request("hello"));
  ASSERT_TRUE(person);
  auto triggered = request("from agent");
  triggered.triggered_by = Uuid::random();
  auto agent = engine().spawn_agent(ctx(), triggered);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(finished(person->id));
  ASSERT_TRUE(finished(agent->id));
  // Only the person's run reads the chain; the triggered one reads the thread.
  for (const auto& r : script_->seen()) {
    const std::string heading = r.input == "hello" ? "[对话历史 - 共 2 次调用]\n" : "## 会话历史\n\n";
    EXPECT_EQ(r.context->layer1.rfind(heading, 0), 0u) << r.input << ": " << r.context->layer1;
  }
  // The person's turn and both completed replies joined the chain.
  auto chain = internals().record_human_input(thread_id_, "again");
  EXPECT_EQ(chain->chain_index, 4);
  EXPECT_EQ(engine().run_queries().get_running_agents_for_thread(thread_id_), Json());  // null, not absent
}

TEST_P(Dispatch, RecoveryQueries) {
  const auto done =
      finished_run(*this, *invocations_, clock_, thread_id_, config_->id, InvocationStatus::Completed, 20 * 60s, "");
  finished_run(*this, *invocations_, clock_, thread_id_, config_->id, InvocationStatus::Cancelled, 60s, "");
  auto recent = engine().run_queries().get_recently_completed_invocations(ctx(), thread_id_, 30);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].invocation_id, done.to_string());
  EXPECT_EQ(recent[0].agent_name, "Dev");  // the name the run had, not its role
  EXPECT_TRUE(recent[0].content_blocks.is_null());

  script_->push({emit(ChunkKind::Text, "live"), wait_cancel()});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return !events_.of_type("agent_output_chunk").empty(); }));
  auto running = engine().run_queries().get_running_agents_for_thread(thread_id_);
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, (Json::array({Json{{"invocationId", inv->id.to_string()},
                                          {"agentId", config_->id.to_string()},
                                          {"agentName", "Dev"},
                                          {"accumulatedOutput", "live"},
                                          {"status", "running"}}})));
  auto live = engine().run_queries().get_running_invocations_with_content_blocks(ctx(), thread_id_);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].content_blocks.size(), 1u);
  auto all = engine().run_queries().get_all_running_agents(ctx());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(to_json((*all)[0])["runningDurationSeconds"], 0);
  EXPECT_EQ(to_json((*all)[0])["projectName"], "");
  ASSERT_TRUE(engine().cancel_agent(ctx(), inv->id));
}

TEST_P(Dispatch, ReconcilerMarksRunningAndPendingInvocationsInterrupted) {
  StartupReconciler reconciler({.invocations = invocations_.get(), .blocks = blocks_.get(), .writer = writer_.get()},
                               *logger_, clock_);
  reconciler.reconcile(ctx());
  EXPECT_EQ(log_sink_->count("StartupReconciler: no running invocations found"), 1u);

  auto make = [&](model::InvocationStatus status) {
    model::AgentInvocation inv;
    inv.id = Uuid::random();
    inv.thread_id = thread_id_;
    inv.agent_config_id = config_->id;
    inv.role = "developer";
    inv.status = status;
    inv.output = "partial";
    inv.created_at = clock_.now();
    EXPECT_TRUE(invocations_->create(ctx(), inv));
    return inv.id;
  };
  const auto plain1 = make(InvocationStatus::Running);
  const auto plain2 = make(InvocationStatus::Running);
  const auto bad_pid = make(InvocationStatus::Running);
  const auto alive = make(InvocationStatus::Running);
  const auto pending = make(InvocationStatus::Pending);
  exec("UPDATE agent_invocations SET process_id = 'abc' WHERE id = ?", bad_pid.to_string());
  exec("UPDATE agent_invocations SET process_id = ? WHERE id = ?", std::to_string(::getpid()), alive.to_string());
  reconciler.reconcile(ctx());
  for (const auto& id : {plain1, plain2, pending}) {
    EXPECT_EQ(stored(id).status, InvocationStatus::Interrupted);
    EXPECT_EQ(stored(id).output, kNoProcessOutput);
    EXPECT_EQ(stored(id).completed_at, clock_.now());
  }
  EXPECT_EQ(stored(bad_pid).output, kOrphanOutput);
  EXPECT_EQ(stored(alive).status, InvocationStatus::Running);
  EXPECT_EQ(log_sink_->count("\"interrupted\": 4}"), 1u);
}

TEST_P(Dispatch, ReconcilerKeepsWhatACutOffRunStreamedAsItsReply) {
  StartupReconciler reconciler({.invocations = invocations_.get(),
                                .blocks = blocks_.get(),
                                .writer = writer_.get(),
                                .configs = configs_repo_.get()},
                               *logger_, clock_);
  auto make = [&](std::vector<std::pair<std::string, std::string>> blocks) {
    model::AgentInvocation inv;
    inv.id = Uuid::random();
    inv.thread_id = thread_id_;
    inv.agent_config_id = config_->id;
    inv.role = "developer";
    inv.status = InvocationStatus::Running;
    inv.created_at = clock_.now();
    EXPECT_TRUE(invocations_->create(ctx(), inv));
    std::vector<model::InvocationContentBlock> rows;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      model::InvocationContentBlock row;
      row.id = inv.id.to_string() + "-" + std::to_string(i);
      row.invocation_id = inv.id.to_string();
      row.type = blocks[i].first;
      row.content = blocks[i].second;
      row.timestamp = 1000 + static_cast<std::int64_t>(i);
      rows.push_back(row);
    }
    if (!rows.empty()) {
      EXPECT_TRUE(blocks_->batch_upsert(ctx(), rows));
    }
    return inv.id;
  };
  make({{"thinking", "hmm"}, {"text", "Working "}, {"tool_use", ""}, {"text", "on it"}});
  make({{"thinking", "only thoughts"}});  // nothing said: no reply
  make({});
  reconciler.reconcile(ctx());
  auto msgs = messages_->find_by_thread_id(ctx(), thread_id_, 10);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  const auto& reply = msgs->front();
  EXPECT_EQ(reply.content, "Working on it");
  EXPECT_EQ(reply.agent_id, config_->id.to_string());
  EXPECT_EQ(parse_json(reply.metadata.value_or(""))->at("agentName"), config_->name);
  EXPECT_EQ(parse_json(reply.content_blocks.value_or(""))->size(), 4u);
}

// The repair runs beside a serving engine: a run started while it waits
// for the store is this process's own and is left alone, while the last
// process's run is repaired once the store takes writes again.
TEST_P(Dispatch, TheRepairLeavesTheRunsStartedMeanwhileAlone) {
  const auto left = store_running_run();
  // The ending the last stop kept for another run: the store refuses its
  // reply at first, so the repair waits before it lists the left-over runs.
  StoredEnding kept{store_running_run(), model::Message{}, {}};
  kept.inv.status = InvocationStatus::Completed;
  kept.inv.output = "Hello";
  kept.reply->thread_id = thread_id_;
  kept.reply->role = model::MessageRole::Agent;
  kept.reply->agent_id = config_->id.to_string();
  kept.reply->content = "Hello";
  kept.reply->message_type = "text";
  testing_support::TempDir folder("orbana-repair");
  const EndingSpill spill((folder.path() / "endings").string());
  ASSERT_TRUE(spill.keep(kept, /*over_swept=*/false));
  exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  StartupReconciler reconciler(
      {.invocations = invocations_.get(), .blocks = blocks_.get(), .writer = writer_.get(), .spill = &spill}, *logger_,
      clock_);
  engine().repair_leftovers(reconciler);
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Kept run ending not stored") > 0; }));

  script_->push({emit(ChunkKind::Text, "mine"), wait_cancel()});
  auto mine = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(mine);
  ASSERT_TRUE(eventually([&] { return stored(mine->id).status == InvocationStatus::Running; }));
  exec("DROP TRIGGER refuse_replies");
  EXPECT_TRUE(eventually([&] {
    clock_.advance(std::chrono::seconds(1));  // the retry's pause
    return log_sink_->count("StartupReconciler: reconciliation complete") > 0;
  }));
  EXPECT_EQ(stored(left.id).status, InvocationStatus::Interrupted);
  EXPECT_EQ(stored(kept.inv.id).status, InvocationStatus::Completed);
  EXPECT_EQ(stored(mine->id).status, InvocationStatus::Running);
  // The repair uses the reconciler until the engine has stopped.
  engine().shutdown();
}

// Once the stop has begun no run is admitted: a person's message to a free
// thread waits in its list for the next start, with nothing stored that
// the stop would cut, and a run asked for directly is refused.
TEST_P(Dispatch, NoRunIsAdmittedOnceTheStopHasBegun) {
  engine().refuse_new_runs();
  model::Message m;
  m.thread_id = thread_id_;
  m.role = model::MessageRole::User;
  m.content = "during the drain";
  m.message_type = "text";
  m.id = Uuid::random();
  const model::Message waits_as = m;
  WithRun with;
  with.store = [&](db::Executor& tx, const ContextPtr& cx) { return messages_->create(tx, cx, m); };
  with.waits_as = &waits_as;
  const SpawnOutcome out = engine().spawn_agent_for_user_message(ctx(), thread_id_, m.content, std::move(with));
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_TRUE(out.waiting.has_value());
  auto waiting = waiting_->list(ctx(), thread_id_, /*with_content=*/true);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->front().id, m.id);
  auto direct = engine().spawn_agent(ctx(), request());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "engine is shutting down");
  auto runs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  EXPECT_EQ(script_->seen().size(), 0u);
}

// The stop begins while the store still takes a person's message to a free
// thread: the run is refused with the message's transaction, and the
// message waits for the next start instead of standing with a run the stop
// would cut before its tool starts.
TEST_P(Dispatch, APostTheStopCatchesInTheStoreWaitsForTheNextStart) {
  model::Message m;
  m.thread_id = thread_id_;
  m.role = model::MessageRole::User;
  m.content = "caught in the store";
  m.message_type = "text";
  m.id = Uuid::random();
  const model::Message waits_as = m;
  WithRun with;
  with.store = [&](db::Executor& tx, const ContextPtr& cx) {
    const Status stored = messages_->create(tx, cx, m);
    engine().refuse_new_runs();
    return stored;
  };
  with.waits_as = &waits_as;
  const SpawnOutcome out = engine().spawn_agent_for_user_message(ctx(), thread_id_, m.content, std::move(with));
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_TRUE(out.waiting.has_value());
  auto waiting = waiting_->list(ctx(), thread_id_, /*with_content=*/true);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->front().content, "caught in the store");
  auto runs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  auto page = messages_->find_by_thread_id(ctx(), thread_id_, 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty()) << "the message stands as a waiting one only";
  EXPECT_EQ(script_->seen().size(), 0u);
}

// A start beside a kept ending the store refuses: the repair holds the
// waiting messages of that run's thread only. Another thread's waiting
// message runs at once; the message waiting in the repaired thread goes
// once its run's ending is stored, after it in the conversation.
TEST_P(Dispatch, TheRepairOfOneRunHoldsNoOtherThreadsTurn) {
  StoredEnding kept{store_running_run(), model::Message{}, {}};
  kept.inv.status = InvocationStatus::Completed;
  kept.inv.output = "Hello";
  kept.reply->thread_id = thread_id_;
  kept.reply->role = model::MessageRole::Agent;
  kept.reply->agent_id = config_->id.to_string();
  kept.reply->content = "Hello";
  kept.reply->message_type = "text";
  testing_support::TempDir folder("orbana-repair");
  const EndingSpill spill((folder.path() / "endings").string());
  ASSERT_TRUE(spill.keep(kept, /*over_swept=*/false));
  const Uuid other = make_thread();
  const auto wait_in = [&](const Uuid& thread, std::string text) {
    model::WaitingMessage w;
    w.id = Uuid::random();
    w.thread_id = thread;
    w.author = "person";
    w.content = std::move(text);
    ASSERT_TRUE(waiting_->add(ctx(), w, {.count = 20, .bytes = 1 << 20}));
  };
  wait_in(thread_id_, "after the kept reply");
  wait_in(other, "elsewhere");
  exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  script_->push({emit(ChunkKind::Text, "busy"), wait_cancel()});
  script_->push({emit(ChunkKind::Text, "busy"), wait_cancel()});
  StartupReconciler reconciler(
      {.invocations = invocations_.get(), .blocks = blocks_.get(), .writer = writer_.get(), .spill = &spill}, *logger_,
      clock_);
  engine().repair_leftovers(reconciler);
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Kept run ending not stored") > 0; }));
  const auto runs_in = [&](const Uuid& thread) {
    auto runs = invocations_->find_by_thread_id(ctx(), thread);
    return runs ? runs->size() : 0u;
  };
  const auto waits_in = [&](const Uuid& thread) {
    auto list = waiting_->list(ctx(), thread, false);
    return list ? list->size() : 99u;
  };
  EXPECT_TRUE(eventually([&] { return runs_in(other) == 1u && waits_in(other) == 0u; }, 60s))
      << "another thread's message waited for the repair";
  EXPECT_EQ(log_sink_->count("StartupReconciler: reconciliation complete"), 0);
  EXPECT_EQ(waits_in(thread_id_), 1u) << "a message went before its thread's kept ending was stored";
  EXPECT_EQ(runs_in(thread_id_), 1u);

  exec("DROP TRIGGER refuse_replies");
  EXPECT_TRUE(eventually([&] {
    clock_.advance(std::chrono::seconds(1));  // the repair's pause
    return log_sink_->count("StartupReconciler: reconciliation complete") > 0;
  }, 60s));
  EXPECT_EQ(stored(kept.inv.id).status, InvocationStatus::Completed);
  EXPECT_TRUE(eventually([&] { return runs_in(thread_id_) == 2u && waits_in(thread_id_) == 0u; }, 60s));
  engine().shutdown();
}

// A question the last server left waiting ends at the repair, and a page
// open on its thread hears why, as it hears a live run's question end.
TEST_P(Dispatch, TheRepairTellsThePagesWhyAQuestionEnded) {
  const auto asked = store_running_run();
  const auto quiet = store_running_run();
  model::InvocationContentBlock row;
  row.id = "question-call_q1";
  row.invocation_id = asked.id.to_string();
  row.type = "question";
  row.tool_id = "call_q1";
  row.status = "waiting_user_input";
  row.timestamp = 1000;
  ASSERT_TRUE(blocks_->batch_upsert(ctx(), {row}));
  StartupReconciler reconciler({.invocations = invocations_.get(), .blocks = blocks_.get(), .writer = writer_.get()},
                               *logger_, clock_);
  engine().repair_leftovers(reconciler);
  ASSERT_TRUE(eventually([&] { return log_sink_->count("StartupReconciler: reconciliation complete") > 0; }));
  engine().shutdown();
  const auto ended = events_.of_type("question_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].thread_id, asked.thread_id.to_string());
  EXPECT_EQ(ended[0].payload, Json({{"invocationId", asked.id.to_string()}, {"toolId", ""}, {"reason", "服务器重启"}}));
  EXPECT_EQ(stored(quiet.id).status, InvocationStatus::Interrupted);
}

TEST_P(Dispatch, BlockBufferBatches) {
  TaskPool pool(2, "buffer-test");
  ContentBlockBuffer buffer(blocks_.get(), pool, clock_, *logger_);
  const auto inv = Uuid::parse(insert_invocation_row()).value();
  auto block = [&](std::string id, std::string content) {
    model::InvocationContentBlock b;
    b.id = std::move(id);
    b.invocation_id = inv.to_string();
    b.type = "text";
    b.content = std::move(content);
    return b;
  };
  auto rows = [&] {
    buffer.wait_idle();
    return blocks_->find_by_invocation(ctx(), inv).value();
  };
  buffer.add(block("b0", "first"), inv);  // the very first block goes at once
  EXPECT_EQ(buffer.pending(), 0u);
  EXPECT_EQ(rows().size(), 1u);
  for (int i = 1; i <= 9; ++i) buffer.add(block("b" + std::to_string(i), "x"), inv);
  EXPECT_EQ(buffer.pending(), 9u);
  buffer.add(block("b10", "x"), inv);  // the tenth makes a batch
  EXPECT_EQ(buffer.pending(), 0u);
  EXPECT_EQ(rows().size(), 11u);
  buffer.add(block("b0", "old"), inv);
  buffer.add(block("b0", "newer"), inv);
  EXPECT_EQ(buffer.pending(), 2u);
  clock_.advance(600ms);
  buffer.add(block("b0", "newest"), inv);  // 600 ms after the last flush: at once
  EXPECT_EQ(buffer.pending(), 0u);
  EXPECT_EQ(rows().front().content, "newest");
  buffer.flush(inv);  // empty: nothing, the time of the last flush stays
  buffer.add(block("b11", "y"), inv);
  EXPECT_EQ(buffer.pending(), 1u);
}

// A streaming block that stops growing reaches the store within the age
// rule by the timer alone, in its newest state, and one snapshot of it
// goes however often it grew in between.
TEST_P(Dispatch, GrowingBlockIsStoredByTheTimerInItsNewestState) {
  struct Growing final : GrowingBlock {
    std::mutex mu;
    model::InvocationContentBlock row;
    bool unsaved = false;
    int taken = 0;
    std::optional<model::InvocationContentBlock> take_unsaved_last_block() override {
      std::lock_guard l(mu);
      if (!unsaved) return std::nullopt;
      unsaved = false;
      ++taken;
      return row;
    }
    void store_refused() override {
      std::lock_guard l(mu);
      unsaved = true;
    }
    void grow(const std::string& text) {
      std::lock_guard l(mu);
      row.content += text;
      unsaved = true;
    }
  };
  TaskPool pool(2, "buffer-test");
  TimerService timer(clock_, "buffer-timer");
  ContentBlockBuffer buffer(blocks_.get(), pool, clock_, *logger_, &timer);
  const auto inv = Uuid::parse(insert_invocation_row()).value();
  auto run = std::make_shared<Growing>();
  run->row.id = "text-1";
  run->row.invocation_id = inv.to_string();
  run->row.type = "text";
  run->row.content = "A";
  auto stored = [&] {
    buffer.wait_idle();
    const auto rows = blocks_->find_by_invocation(ctx(), inv).value();
    for (const auto& r : rows) {
      if (r.id == "text-1") return r.content;
    }
    return std::string();
  };

  buffer.add(run->row, inv);  // a new block goes at once
  EXPECT_EQ(stored(), "A");
  for (const char* delta : {"B", "C", "D"}) {
    run->grow(delta);
    buffer.grows(run, inv);
  }
  clock_.advance(100ms);
  EXPECT_EQ(stored(), "A") << "no batch before the age rule";
  EXPECT_EQ(buffer.pending(), 1u);
  clock_.advance(450ms);  // nothing arrives: the timer takes the batch
  eventually([&] { return stored() == "ABCD"; });
  EXPECT_EQ(stored(), "ABCD");
  EXPECT_EQ(run->taken, 1);
  EXPECT_EQ(buffer.pending(), 0u);

  // Unchanged since its snapshot: the next look takes nothing.
  buffer.grows(run, inv);
  clock_.advance(600ms);
  eventually([&] { return buffer.pending() == 0; });
  EXPECT_EQ(run->taken, 1);
  EXPECT_EQ(stored(), "ABCD");

  // The run's end hands its last block over itself: its flush takes the
  // blocks waiting but no copy of the growing one.
  auto other = run->row;
  other.id = "tool-1";
  buffer.wait_idle();
  clock_.advance(600ms);
  buffer.add(other, inv);  // due by age: a batch now
  run->grow("E");
  buffer.grows(run, inv);
  EXPECT_EQ(buffer.pending(), 1u);
  buffer.flush(inv);
  EXPECT_EQ(buffer.pending(), 0u);
  clock_.advance(600ms);
  buffer.wait_idle();
  EXPECT_EQ(run->taken, 1);
  EXPECT_EQ(stored(), "ABCD");
}

ORBANA_ENGINE_TEST_SUITE(Dispatch);

}  // namespace
}  // namespace orbana::agent::testing
