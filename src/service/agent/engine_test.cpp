#include "service/agent/engine_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/agent/test_engine.h"

namespace orbana::agent::testing {

using model::InvocationStatus;
namespace {


using EngineRun = EngineTest;

// One run from the user's message to the stored, announced reply.
TEST_P(EngineRun, UserMessageRunsEndToEnd) {
  events_.started_delay_ms = 200;
  script_->push({emit(thinking_chunk("")), emit(thinking_chunk("plan")), emit(ChunkKind::Text, "Hello "),
                 emit(ChunkKind::Text, "world"), emit(usage_chunk(10, 5)), session("sess-1")});
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "please greet"));
  ASSERT_TRUE(eventually([&] { return !events_.of_type("agent_message").empty(); }));
  auto invs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(invs);
  ASSERT_EQ(invs->size(), 1u);
  const auto id = invs->front().id;
  ASSERT_TRUE(finished(id));

  const auto inv = stored(id);
  EXPECT_EQ(inv.status, InvocationStatus::Completed);
  EXPECT_EQ(inv.output, "planHello world");  // every chunk's content, thinking included
  EXPECT_EQ(inv.session_id, "sess-1");
  EXPECT_EQ(inv.full_prompt.rfind("<system>\n你是 Dev ()。\n\nYou are Dev\n\n---\n\n", 0), 0u) << inv.full_prompt;
  EXPECT_NE(inv.full_prompt.find("<user>\nplease greet\n</user>"), std::string::npos);
  EXPECT_EQ(internals().cached_session(thread_id_, config_->id), "sess-1");

  ASSERT_TRUE(eventually([&] { return events_.trail(id).size() >= 10; }));
  EXPECT_EQ(events_.trail(id),
            (std::vector<std::string>{"agent_status:started", "agent_status:running", "invocation_full_prompt",
                                      "chunk:thinking:", "chunk:thinking:plan",
                                      // the text closes the thinking block first
                                      "chunk:thinking:", "chunk:text:Hello ", "chunk:text:world", "usage_update",
                                      "agent_status:completed"}));
  // The reply is announced before the completion.
  std::vector<std::string> order;
  for (const auto& e : events_.events()) {
    if (e.type == "agent_message" || (e.type == "agent_status" && e.payload["status"] == "completed")) {
      order.push_back(e.type);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"agent_message", "agent_status"}));

  const auto started = events_.of_type("agent_status").front().payload;
  EXPECT_EQ(started, (Json{{"invocationId", id.to_string()}, {"status", "started"}, {"role", "developer"},
                           {"agentName", "Dev"}, {"agentId", config_->id.to_string()}, {"input", "please greet"}}));
  const auto usage_event = events_.of_type("usage_update").front().payload;
  EXPECT_EQ(usage_event["usage"].size(), 8u);  // zeros included
  EXPECT_EQ(usage_event["usage"]["inputTokens"], 10);

  auto msgs = agent_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "planHello world");
  EXPECT_EQ(msgs[0].agent_id, config_->id.to_string());
  auto blocks = blocks_from_json_text(*msgs[0].content_blocks);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].type.text(), "thinking");
  EXPECT_EQ((*blocks)[0].status.text(), "success");
  EXPECT_TRUE((*blocks)[0].done);
  EXPECT_EQ((*blocks)[1].content, "Hello world");
  const auto agent_message = events_.of_type("agent_message").front().payload;
  EXPECT_EQ(agent_message["content"], "planHello world");
  // The announced blocks are the stored ones, byte for byte.
  EXPECT_EQ(dump_json(agent_message["contentBlocks"]), *msgs[0].content_blocks);
  EXPECT_EQ(agent_message["agentName"], "Dev");
  EXPECT_EQ(routing_passes(), 1u);

  // The stored rows end as the reply's blocks: the grown text block too.
  std::vector<model::InvocationContentBlock> rows;
  eventually([&] {
    internals().wait_background_idle();
    auto r = blocks_->find_by_invocation(ctx(), id);
    if (r) rows = *r;
    return rows.size() == 2 && rows[1].content == "Hello world";
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content, "Hello world");
}

struct BlockCase {
  const char* name;
  std::vector<Step> steps;
  // type:status:content per block, in order
  std::vector<std::string> blocks;
};

std::string describe(const ContentBlockData& b) {
  std::string s = std::string(b.type.text()) + ":" + std::string(b.status.text()) + ":" + b.content;
  if (!b.output.empty()) s += ":" + b.output;
  if (b.is_error) s += ":error";
  return s;
}

// The reply's blocks for scripted chunk sequences, and the stored rows that
// must end up the same.
TEST_P(EngineRun, ContentBlockGoldenLists) {
  const std::vector<BlockCase> cases = {
      {"text extends", {emit(ChunkKind::Text, "A"), emit(ChunkKind::Text, "B")}, {"text::AB"}},
      {"thinking closed by text",
       {emit(thinking_chunk("")), emit(thinking_chunk("X")), emit(ChunkKind::Text, "Y")},
       {"thinking:success:X", "text::Y"}},
      {"done thinking without open block", {emit(thinking_chunk("", true)), emit(ChunkKind::Text, "T")}, {"text::T"}},
      {"tool result completes the later block of two",
       {emit(tool_use_chunk("t1")), emit(tool_use_chunk("t1")), emit(tool_result_chunk("t1", "ok"))},
       {"tool_use:streaming:", "tool_use:success::ok"}},
      {"tool error result still success",
       {emit(tool_use_chunk("t2")), emit(tool_result_chunk("t2", "boom", true))},
       {"tool_use:success::boom:error"}},
      {"result for an earlier tool",
       {emit(tool_use_chunk("a")), emit(ChunkKind::Text, "mid"), emit(tool_result_chunk("a", "done"))},
       {"tool_use:success::done", "text::mid"}},
      {"unknown tool result changes nothing", {emit(tool_result_chunk("zz", "x"))}, {}},
      {"usage and status make no block",
       {emit(ChunkKind::Text, "T"), emit(usage_chunk(1, 1)), emit(ChunkKind::Status, "plan")},
       {"text::T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thread_id_ = make_thread();  // one reply per thread
    script_->push(c.steps);
    auto inv = engine().spawn_agent(ctx(), request());
    ASSERT_TRUE(inv);
    ASSERT_TRUE(finished(inv->id));
    ASSERT_EQ(stored(inv->id).status, InvocationStatus::Completed);

    std::vector<std::string> got;
    auto msgs = agent_messages();
    ASSERT_FALSE(msgs.empty());
    if (msgs.back().content_blocks) {
      auto blocks = blocks_from_json_text(*msgs.back().content_blocks);
      ASSERT_TRUE(blocks);
      for (const auto& b : *blocks) got.push_back(describe(b));
    }
    EXPECT_EQ(got, c.blocks);

    // One row per block id (two tool calls with one id share a row), in
    // the state of the newest block with that id; the run's end writes the
    // last batch just after the run leaves the table.
    std::map<std::string, std::string> want_rows, stored_rows;
    const auto reply = blocks_from_json_text(msgs.back().content_blocks.value_or("[]"));
    ASSERT_TRUE(reply);
    for (const auto& b : *reply) want_rows[b.id] = describe(b);
    eventually([&] {
      internals().wait_background_idle();
      auto rows = blocks_->find_by_invocation(ctx(), inv->id);
      stored_rows.clear();
      if (rows) {
        for (const auto& r : *rows) stored_rows[r.id] = describe(from_row(r));
      }
      return stored_rows == want_rows;
    });
    EXPECT_EQ(stored_rows, want_rows) << "rows must end as the reply's blocks";
  }
}

TEST_P(EngineRun, BlockIdsFollowInvocationPrefixAndTime) {
  EXPECT_EQ(block_id_number(*Uuid::parse("00000102-0000-4000-8000-000000000000")), 258u);
  script_->push({emit(ChunkKind::Text, "x"), emit(tool_use_chunk("k9"))});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(finished(inv->id));
  auto blocks = blocks_from_json_text(*agent_messages().back().content_blocks);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  const auto ms = (*blocks)[0].timestamp;
  EXPECT_EQ((*blocks)[0].id, "text-" + std::to_string(block_id_number(inv->id)) + "-" + std::to_string(ms));
  EXPECT_EQ((*blocks)[1].id, "tool-k9");
  EXPECT_EQ((*blocks)[1].started_at, (*blocks)[1].timestamp);
}

TEST_P(EngineRun, ResumeFallsBackOnceToNewSession) {
  internals().set_cached_session(thread_id_, config_->id, "old-session");
  script_->push({fail_with("CLI error: No conversation found with session ID: old-session", CliSaid::NoSuchSession)});
  script_->push({emit(ChunkKind::Text, "fresh"), session("s2")});
  auto req = request();
  req.session_strategy = SessionStrategy::Resume;
  auto inv = engine().spawn_agent(ctx(), req);
  ASSERT_TRUE(inv);
  ASSERT_TRUE(finished(inv->id));
  const auto seen = script_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].session_id, "old-session");
  EXPECT_EQ(seen[1].session_id, "");
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Completed);
  EXPECT_EQ(stored(inv->id).output, "fresh");
  EXPECT_EQ(internals().cached_session(thread_id_, config_->id), "s2");

  // A second failure after the fallback fails the run: no third try.
  internals().set_cached_session(thread_id_, config_->id, "old-2");
  script_->push({fail_with("CLI error: No conversation found with session ID: old-2", CliSaid::NoSuchSession)});
  script_->push({fail_with("api exploded")});
  script_->push({emit(ChunkKind::Text, "never")});
  auto inv2 = engine().spawn_agent(ctx(), req);
  ASSERT_TRUE(inv2);
  ASSERT_TRUE(finished(inv2->id));
  EXPECT_EQ(script_->seen().size(), 4u);
  {
    std::lock_guard l(script_->mu);
    script_->calls.clear();  // the third try that never came
  }
  const auto failed = stored(inv2->id);
  EXPECT_EQ(failed.status, InvocationStatus::Failed);
  // "api" in the CLI's free words is no class: the CLI ran and failed.
  EXPECT_NE(failed.output.find("错误类型: cli_exited"), std::string::npos);
  EXPECT_NE(failed.output.find("adapter execution failed: api exploded"), std::string::npos);
  auto failed_events = events_.of_type("agent_status");
  EXPECT_EQ(failed_events.back().payload["errorDetails"], failed.output);

  // A login that lapsed fails the resumed run as it is: its session is
  // kept, whatever its words say of a session, and its advice is to log in.
  internals().set_cached_session(thread_id_, config_->id, "old-3");
  script_->push(
      {fail_with("CLI error: Failed to authenticate: OAuth session expired and could not be refreshed", CliSaid::NoLogin)});
  script_->push({emit(ChunkKind::Text, "never")});
  auto inv3 = engine().spawn_agent(ctx(), req);
  ASSERT_TRUE(inv3);
  ASSERT_TRUE(finished(inv3->id));
  ASSERT_EQ(script_->seen().size(), 5u);
  EXPECT_EQ(script_->seen()[4].session_id, "old-3");
  const auto lapsed = stored(inv3->id);
  EXPECT_EQ(lapsed.status, InvocationStatus::Failed);
  EXPECT_EQ(lapsed.session_id, "old-3");
  EXPECT_EQ(internals().cached_session(thread_id_, config_->id), "old-3");
  EXPECT_NE(lapsed.output.find("错误类型: cli_login"), std::string::npos) << lapsed.output;
  EXPECT_EQ(lapsed.output.find("会话恢复"), std::string::npos) << lapsed.output;
}

TEST_P(EngineRun, NoBaseAgentFailsAtAdapter) {
  exec("DELETE FROM base_agents");
  script_->push({emit(ChunkKind::Text, "never")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->status, InvocationStatus::Pending);
  ASSERT_TRUE(finished(inv->id));
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Failed);
  EXPECT_EQ(stored(inv->id).output, "failed to get adapter: 未找到可用的基础Agent，请先设置一个默认的基础Agent");
  EXPECT_FALSE(events_.of_type("agent_status").back().payload.contains("errorDetails"));
  EXPECT_TRUE(script_->seen().empty());
}

// A thread without a project runs its tool in a folder of its own, made
// private; without a place for such folders its run does not start, and the
// tool never runs in the server's own folder.
TEST_P(EngineRun, AThreadWithoutProjectWorksInItsOwnFolderOrNotAtAll) {
  script_->push({emit(ChunkKind::Text, "done")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(finished(inv->id));
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Completed);
  const auto seen = script_->seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::filesystem::path own = own_folders_.path() / thread_id_.to_string();
  EXPECT_EQ(seen[0].work_dir, own.string());
  EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_P(EngineRun, WithoutAWorkingFolderTheRunDoesNotStart) {
  without_own_folders_ = true;
  script_->push({emit(ChunkKind::Text, "never")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(finished(inv->id));
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Failed);
  EXPECT_EQ(stored(inv->id).output, "the run has no working folder: its thread has no project");
  EXPECT_TRUE(script_->seen().empty());
}

// A cancel while the tool streams: status stays cancelled, no reply, no
// routing, the child is killed; what streamed stays stored with the run.
TEST_P(EngineRun, CancelDuringStreaming) {
  script_->push({emit(ChunkKind::Text, "par"), emit(ChunkKind::Text, "tial"), wait_cancel(),
                 emit(ChunkKind::Text, "late")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return events_.of_type("agent_output_chunk").size() >= 2 && script_->running > 0; }));
  ASSERT_TRUE(engine().cancel_agent(ctx(), inv->id));
  EXPECT_FALSE(internals().has_running(inv->id));
  EXPECT_EQ(script_->process->kills, 1);
  ASSERT_TRUE(eventually([&] { return script_->running == 0; }));
  engine().shutdown();  // waits for the run thread to end
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Cancelled);
  EXPECT_EQ(stored(inv->id).output, "partial");
  auto rows = blocks_->find_by_invocation(ctx(), inv->id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().content, "partial");
  EXPECT_TRUE(agent_messages().empty());
  EXPECT_EQ(routing_passes(), 0u);
  const auto trail = events_.trail(inv->id);
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "agent_status:cancelled"), 1);
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "agent_status:completed"), 0);
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "agent_status:failed"), 0);
  EXPECT_FALSE(internals().cached_session(thread_id_, config_->id).has_value());

  // Cancelling again, or a finished run, is success and changes nothing.
  EXPECT_TRUE(engine().cancel_agent(ctx(), inv->id));
  auto missing = engine().cancel_agent(ctx(), Uuid::random());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to find invocation: failed to find invocation: ", 0), 0u);
}

// The stale sweep by inactive time and active tools (no timer ticks: the
// heartbeat would refresh the run).
TEST_P(EngineRun, StaleSweep) {
  freeze_timer_ = true;
  struct Case {
    const char* name;
    bool with_tool;
    std::chrono::seconds idle;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"exactly 600 s is not stale", false, 600s, false},
      {"601 s without tool", false, 601s, true},
      {"601 s with a tool", true, 601s, false},
      {"1201 s with a tool", true, 1201s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps;
    if (c.with_tool) steps.push_back(emit(tool_use_chunk("t")));
    steps.push_back(emit(ChunkKind::Text, "working"));
    steps.push_back(wait_cancel());
    script_->push(steps);
    auto inv = engine().spawn_agent(ctx(), request());
    ASSERT_TRUE(inv);
    ASSERT_TRUE(eventually([&] { return events_.trail(inv->id).size() >= 4 && script_->running > 0; }));
    clock_.advance(c.idle);
    internals().cleanup_stale_agents();
    if (c.swept) {
      EXPECT_FALSE(internals().has_running(inv->id));
      ASSERT_TRUE(eventually([&] { return stored(inv->id).status == InvocationStatus::Failed; }));
      ASSERT_TRUE(eventually([&] { return script_->running == 0; }));
    } else {
      EXPECT_TRUE(internals().has_running(inv->id));
      ASSERT_TRUE(engine().cancel_agent(ctx(), inv->id));
      ASSERT_TRUE(eventually([&] { return script_->running == 0; }));
    }
  }
}

// A CLI that retries a failed call to the model's service says so at each
// try: each try is activity, so a run that keeps retrying is not taken for
// stale, and the tries reach the page as they come.
TEST_P(EngineRun, RetriesOfTheServiceKeepTheRunAlive) {
  freeze_timer_ = true;
  const auto retry = [](int attempt) {
    Chunk c;
    c.kind = ChunkKind::Status;
    c.retry = ServiceRetry{.attempt = attempt, .max_retries = 10, .status = 529, .error = "overloaded", .delay_ms = 1000};
    return c;
  };
  script_->push({emit(retry(1)), wait_release(), emit(retry(2)), wait_cancel()});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  const auto tries = [&] {
    int n = 0;
    for (const auto& e : events_.of_type("agent_output_chunk")) n += e.payload.contains("retry") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return tries() == 1; }));
  clock_.advance(500s);
  script_->release();
  ASSERT_TRUE(eventually([&] { return tries() == 2; }));
  // 700 s since the run began, 200 s since its last try.
  clock_.advance(200s);
  internals().cleanup_stale_agents();
  EXPECT_TRUE(internals().has_running(inv->id));
  const auto last = events_.of_type("agent_output_chunk").back().payload;
  EXPECT_EQ(last["retry"]["attempt"], 2);
  EXPECT_EQ(last["retry"]["status"], 529);
  // Silent past the limit since its last try: swept.
  clock_.advance(401s);
  internals().cleanup_stale_agents();
  EXPECT_FALSE(internals().has_running(inv->id));
  ASSERT_TRUE(eventually([&] { return script_->running == 0; }));
}

// The timer's own sweep, and the tool heartbeat that keeps a long tool
// call from being taken for stale.
TEST_P(EngineRun, HeartbeatKeepsToolRunAliveAndTimerSweeps) {
  script_->push({emit(tool_use_chunk("long")), wait_cancel()});
  auto with_tool = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(with_tool);
  ASSERT_TRUE(eventually([&] { return script_->running > 0 && !events_.of_type("agent_output_chunk").empty(); }));
  for (int i = 0; i < 50; ++i) {  // 25 minutes in 30 s steps
    clock_.advance(30s);
    ASSERT_TRUE(eventually([&] { return log_sink_->count("工具心跳更新") > static_cast<std::size_t>(i); }));
  }
  EXPECT_TRUE(internals().has_running(with_tool->id));
  ASSERT_TRUE(engine().cancel_agent(ctx(), with_tool->id));
  ASSERT_TRUE(eventually([&] { return script_->running == 0; }));

  script_->push({emit(ChunkKind::Text, "quiet"), wait_cancel()});
  auto quiet = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(eventually([&] { return events_.trail(quiet->id).size() >= 4; }));
  clock_.advance(631s);  // the next 30 s tick sees more than 600 s
  ASSERT_TRUE(eventually([&] { return stored(quiet->id).status == InvocationStatus::Failed; }));
  EXPECT_FALSE(internals().has_running(quiet->id));
}

TEST_P(EngineRun, SweptRunIsFailedWithReasonAndRunReportAfter) {
  freeze_timer_ = true;
  script_->push({emit(ChunkKind::Text, "x"), wait_cancel()});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return !events_.of_type("agent_output_chunk").empty(); }));
  clock_.advance(601s);
  internals().cleanup_stale_agents();
  // Both failure writes happen, whichever comes first; "failed" is
  // announced once.
  ASSERT_TRUE(finished(inv->id));
  ASSERT_TRUE(eventually([&] { return log_sink_->count("executeAgent completed") > 0; }));
  engine().shutdown();
  internals().wait_background_idle();
  const auto t = events_.trail(inv->id);
  EXPECT_EQ(std::count(t.begin(), t.end(), "agent_status:failed"), 1) << ::testing::PrintToString(t);
  // The run's own report replaces the sweep's reason and says the same:
  // the sweep stopped it, not its tool's cut channel or a session.
  const auto inv_now = stored(inv->id);
  EXPECT_EQ(inv_now.status, InvocationStatus::Failed);
  EXPECT_EQ(inv_now.output.rfind("执行失败\n", 0), 0u) << inv_now.output;
  EXPECT_NE(inv_now.output.find(std::string("错误详情: ") + std::string(kInactiveReason)), std::string::npos)
      << inv_now.output;
  EXPECT_EQ(inv_now.output.find("会话"), std::string::npos) << inv_now.output;
  // What it streamed stays, as any failed run's does.
  const auto msgs = agent_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "x");
}

Chunk summary_chunk(std::int64_t in, std::int64_t out, double cost) {
  Chunk c = usage_chunk(in, out);
  c.usage->cache_read_tokens = 7;
  c.usage->cost_usd = cost;
  c.usage->duration_ms = 900;
  c.usage->duration_api_ms = 800;
  return c;
}

// A question, a rejected tool call, and the interrupted ending. The tool
// goes on after the refusal: its words are no part of the reply, its closing
// figures are the run's, and they stop it.
TEST_P(EngineRun, RejectedQuestionInterruptsRun) {
  const std::string long_question(150, 'q');
  script_->push({session("sess-q"), emit(ChunkKind::Text, "Before "), emit(question_chunk("ask1", long_question)),
                 emit(tool_result_chunk("ask1", "stdin closed", true)), emit(ChunkKind::Text, "I will wait."),
                 emit(summary_chunk(12, 7, 0.5)), wait_cancel()});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(finished(inv->id));
  const auto row = stored(inv->id);
  EXPECT_EQ(row.status, InvocationStatus::Interrupted);
  EXPECT_EQ(row.session_id, "sess-q");
  EXPECT_EQ(row.input_tokens, 12);
  EXPECT_EQ(row.output_tokens, 7);
  EXPECT_EQ(row.cost_usd, 0.5);
  // The partial reply, the tool's rejection included, is the message below,
  // not the invocation's output.
  EXPECT_EQ(row.output, "");
  {
    std::lock_guard l(human_tasks_.mu);
    ASSERT_EQ(human_tasks_.reasons.size(), 1u);
    EXPECT_EQ(human_tasks_.reasons[0], std::string(100, 'q') + "...");
  }
  auto ready = events_.of_type("question_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload["toolCallId"], "ask1");
  EXPECT_EQ(ready[0].payload["toolName"], "AskUserQuestion");
  EXPECT_EQ(ready[0].payload["questions"][0]["question"], long_question);
  auto msgs = agent_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "Before ");  // the text blocks only
  auto trail = events_.trail(inv->id);
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "chunk:text:I will wait."), 0);
  EXPECT_EQ(trail.back(), "agent_status:interrupted");
  EXPECT_EQ(routing_passes(), 0u);
}

// A tool that refused a question and then neither reports figures nor ends
// is stopped after the grace; one that ends by itself is not completed.
TEST_P(EngineRun, RefusedQuestionEndsInterruptedWithoutClosingFigures) {
  const auto refused = [] {
    return std::vector<Step>{emit(question_chunk("ask", "go?")), emit(tool_result_chunk("ask", "stdin closed", true))};
  };
  std::vector<Step> lingers = refused();
  lingers.push_back(wait_cancel());
  std::vector<Step> exits = refused();
  exits.push_back(emit(ChunkKind::Text, "bye"));
  for (const auto& [name, steps, grace] : {std::tuple{"lingers", lingers, true}, std::tuple{"exits", exits, false}}) {
    SCOPED_TRACE(name);
    const std::size_t asked = events_.of_type("question_ready").size();
    script_->push(steps);
    auto inv = engine().spawn_agent(ctx(), request());
    ASSERT_TRUE(inv);
    if (grace) {
      ASSERT_TRUE(eventually([&] { return events_.of_type("question_ready").size() > asked; }));
      clock_.advance(kRefusedQuestionGrace - 1s);
      EXPECT_FALSE(finished(inv->id, 200ms));
      clock_.advance(1s);
    }
    ASSERT_TRUE(finished(inv->id));
    EXPECT_EQ(stored(inv->id).status, InvocationStatus::Interrupted);
  }
}

// The figures the tool reported reach the stored record however the run
// ends: its totals when it sent them, else the latest partial counts.
TEST_P(EngineRun, RunUsageIsStoredWithTheInvocation) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    model::InvocationStatus status;
    std::int64_t in, out, cache_read;
    double cost;
    std::int64_t duration_ms;
  };
  const std::vector<Case> cases = {
      {"partials then the totals",
       {emit(usage_chunk(100, 0)), emit(usage_chunk(0, 3)), emit(usage_chunk(0, 9)), emit(ChunkKind::Text, "ok"),
        emit(summary_chunk(120, 40, 0.25))},
       InvocationStatus::Completed, 120, 40, 7, 0.25, 900},
      {"partials only", {emit(usage_chunk(10, 2)), emit(usage_chunk(30, 8)), emit(ChunkKind::Text, "ok")},
       InvocationStatus::Completed, 30, 8, 0, 0, 0},
      {"a late partial keeps the totals",
       {emit(ChunkKind::Text, "ok"), emit(summary_chunk(5, 6, 0.5)), emit(usage_chunk(0, 99))},
       InvocationStatus::Completed, 5, 6, 7, 0.5, 900},
      {"failed run",
       {emit(summary_chunk(11, 12, 0.125)), fail_with("boom")},
       InvocationStatus::Failed, 11, 12, 7, 0.125, 900},
      {"interrupted by a question",
       {emit(usage_chunk(3, 4)), emit(question_chunk("q1", "why?")), emit(tool_result_chunk("q1", "stdin closed", true)),
        emit(summary_chunk(21, 22, 0.75)), wait_cancel()},
       InvocationStatus::Interrupted, 21, 22, 7, 0.75, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_->push(c.steps);
    auto inv = engine().spawn_agent(ctx(), request());
    ASSERT_TRUE(inv);
    ASSERT_TRUE(finished(inv->id));
    const auto row = stored(inv->id);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.input_tokens, c.in);
    EXPECT_EQ(row.output_tokens, c.out);
    EXPECT_EQ(row.cache_read_tokens, c.cache_read);
    EXPECT_EQ(row.cost_usd, c.cost);
    EXPECT_EQ(row.duration_ms, c.duration_ms);
    EXPECT_EQ(row.duration_api_ms, c.duration_ms == 0 ? 0 : 800);
  }
}

// A question answered while the run waits: the answer reaches the tool.
TEST_P(EngineRun, QuestionAnswerFlow) {
  script_->push({emit(question_chunk("ask2", "")), wait_answer(), emit(ChunkKind::Text, "thanks")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return !events_.of_type("agent_output_chunk").empty(); }));
  {
    std::lock_guard l(human_tasks_.mu);
    ASSERT_EQ(human_tasks_.reasons.size(), 1u);
    EXPECT_EQ(human_tasks_.reasons[0], "Agent 等待您的输入");
  }
  auto wrong = engine().submit_question_answer(thread_id_, "other", "no");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "未找到等待输入的 Agent 或 toolCallID 不匹配");
  ASSERT_TRUE(engine().submit_question_answer(thread_id_, "ask2", "blue"));
  // The wait is cleared: the same answer again finds nothing.
  EXPECT_FALSE(engine().submit_question_answer(thread_id_, "ask2", "blue"));
  ASSERT_TRUE(finished(inv->id));
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Completed);
  {
    std::lock_guard l(script_->mu);
    EXPECT_EQ(script_->answers, std::vector<std::string>{"blue"});
  }
  {
    std::lock_guard l(human_tasks_.mu);
    EXPECT_EQ(human_tasks_.completed, std::vector<Uuid>{inv->id});
  }
  auto answered = events_.of_type("question_answered");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].payload, (Json{{"invocationId", inv->id.to_string()}, {"toolId", "ask2"}, {"answer", "blue"}}));
  auto blocks = blocks_from_json_text(*agent_messages().back().content_blocks);
  ASSERT_TRUE(blocks);
  ASSERT_FALSE(blocks->empty());
  EXPECT_EQ((*blocks)[0].type.text(), "question");
  EXPECT_EQ((*blocks)[0].status.text(), "success");
  EXPECT_EQ((*blocks)[0].output, "blue");
}

// A run stopped by the person while its question waits leaves nothing to
// answer: its human task is cancelled, not left pending.
TEST_P(EngineRun, CancelWhileQuestionWaitsCancelsItsTask) {
  script_->push({emit(question_chunk("ask3", "")), wait_answer(), emit(ChunkKind::Text, "never")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(human_tasks_.mu);
    return !human_tasks_.reasons.empty();
  }));
  ASSERT_TRUE(engine().cancel_agent(ctx(), inv->id));
  ASSERT_TRUE(finished(inv->id));
  std::lock_guard l(human_tasks_.mu);
  EXPECT_EQ(human_tasks_.cancelled, std::vector<Uuid>{inv->id});
  EXPECT_TRUE(human_tasks_.completed.empty());
}

// Ending a thread's runs (or a role's) before it goes reaches the running
// run and a pending run known only to the store, as a cancel does, and
// leaves other threads' and roles' runs alone.
TEST_P(EngineRun, ClosingAThreadAndCancellingARoleEndTheirRunsOnly) {
  const auto stored_pending = [&](const Uuid& thread, const Uuid& config) {
    model::AgentInvocation inv;
    inv.id = Uuid::random();
    inv.thread_id = thread;
    inv.agent_config_id = config;
    inv.role = "developer";
    inv.status = InvocationStatus::Pending;
    inv.created_at = std::chrono::system_clock::now();
    inv.started_at = inv.created_at;
    EXPECT_TRUE(invocations_->create(ctx(), inv));
    return inv.id;
  };
  script_->push({emit(ChunkKind::Text, "working"), wait_cancel(), emit(ChunkKind::Text, "late")});
  auto running = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return script_->running > 0; }));
  const Uuid waiting = stored_pending(thread_id_, Uuid::random());
  const Uuid elsewhere = stored_pending(Uuid::random(), config_->id);
  const Uuid other_role = stored_pending(Uuid::random(), Uuid::random());

  ASSERT_TRUE(engine().close_thread(ctx(), thread_id_));
  EXPECT_EQ(script_->process->kills, 1);
  ASSERT_TRUE(finished(running->id));
  EXPECT_EQ(stored(running->id).status, InvocationStatus::Cancelled);
  EXPECT_EQ(stored(waiting).status, InvocationStatus::Cancelled);
  EXPECT_EQ(stored(elsewhere).status, InvocationStatus::Pending);

  ASSERT_TRUE(engine().cancel_role_runs(ctx(), config_->id));
  EXPECT_EQ(stored(elsewhere).status, InvocationStatus::Cancelled);
  EXPECT_EQ(stored(other_role).status, InvocationStatus::Pending);
}

// After the run stopped on a question, the person's next plain message is
// the answer: the question block shows it and the human task ends.
TEST_P(EngineRun, PlainMessageAnswersTheStoppedRunsQuestion) {
  script_->push({session("sess-p"), emit(question_chunk("askp", "which colour?")),
                 emit(tool_result_chunk("askp", "stdin closed", true)), emit(summary_chunk(1, 1, 0.5)), wait_cancel()});
  auto asked = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(asked);
  ASSERT_TRUE(finished(asked->id));
  ASSERT_EQ(stored(asked->id).status, InvocationStatus::Interrupted);

  script_->push({emit(ChunkKind::Text, "blue it is")});
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "blue"));
  ASSERT_TRUE(eventually([&] { return agent_messages().size() == 2; }));
  {
    std::lock_guard l(human_tasks_.mu);
    EXPECT_EQ(human_tasks_.completed, std::vector<Uuid>{asked->id});
  }
  // Both replies carry the same (frozen) time: find the asking one.
  std::optional<ContentBlockData> question;
  for (const auto& m : agent_messages()) {
    auto blocks = blocks_from_json_text(m.content_blocks.value_or("[]"));
    ASSERT_TRUE(blocks);
    for (const auto& b : *blocks) {
      if (b.type == BlockType::Question) question = b;
    }
  }
  ASSERT_TRUE(question);
  EXPECT_EQ(question->status, BlockStatus::Success);
  EXPECT_EQ(question->output, "blue");
}

TEST_P(EngineRun, ChunkListenersGetEveryChunkInOrderDespiteAThrowingOne) {
  std::mutex mu;
  std::vector<std::string> seen;
  engine().add_chunk_listener([](const Uuid&, const Uuid&, const Chunk&, const std::string&, const std::string&) {
    throw std::runtime_error("listener broke");
  });
  engine().add_chunk_listener([&](const Uuid&, const Uuid&, const Chunk& c, const std::string& agent_id,
                                  const std::string& agent_name) {
    EXPECT_EQ(agent_id, config_->id.to_string());
    EXPECT_EQ(agent_name, "Dev");
    std::lock_guard l(mu);
    seen.push_back(c.content);
  });
  std::vector<Step> steps;
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    steps.push_back(emit(ChunkKind::Text, std::to_string(i)));
    want.push_back(std::to_string(i));
  }
  want.push_back("completed");  // the run's end follows its last chunk
  script_->push(steps);
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(finished(inv->id));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return seen.size() == want.size();
  }));
  internals().wait_background_idle();
  std::lock_guard l(mu);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(log_sink_->count("chunk listener panic recovered"), 31u);
}

// Every way a run ends reaches the chunk listeners as one "status" chunk
// after the run's last chunk, and never as a browser event.
TEST_P(EngineRun, ChunkListenersHearEachRunEndOnceAfterItsLastChunk) {
  freeze_timer_ = true;  // only the explicit sweep below fails a run
  std::mutex mu;
  std::map<Uuid, std::vector<std::string>> heard;
  engine().add_chunk_listener([&](const Uuid&, const Uuid& inv, const Chunk& c, const std::string&,
                                  const std::string&) {
    std::lock_guard l(mu);
    heard[inv].push_back(std::string(to_text(c.kind)) + ":" + c.content);
  });
  const auto heard_of = [&](const Uuid& id) {
    std::lock_guard l(mu);
    return heard[id];
  };
  const auto ended = [&](const Uuid& id) {
    const auto h = heard_of(id);
    return !h.empty() && h.back().rfind("status:", 0) == 0;
  };

  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void(const Uuid&)> end;  // what ends the run from outside
    std::vector<std::string> want;
  };
  const auto cancel = [&](const Uuid& id) {
    ASSERT_TRUE(eventually([&] { return script_->running > 0 && !heard_of(id).empty(); }));
    ASSERT_TRUE(engine().cancel_agent(ctx(), id));
  };
  const auto sweep = [&](const Uuid& id) {
    ASSERT_TRUE(eventually([&] { return script_->running > 0 && !heard_of(id).empty(); }));
    clock_.advance(601s);
    internals().cleanup_stale_agents();
  };
  const std::vector<Case> cases = {
      {"completed",
       {emit(ChunkKind::Text, "a"), emit(ChunkKind::Text, "b")},
       nullptr,
       {"text:a", "text:b", "status:completed"}},
      {"failed", {emit(ChunkKind::Text, "a"), fail_with("boom")}, nullptr, {"text:a", "status:failed"}},
      {"cancelled", {emit(ChunkKind::Text, "a"), wait_cancel()}, cancel, {"text:a", "status:stopped"}},
      {"interrupted",
       {emit(question_chunk("ask", "go?")), emit(tool_result_chunk("ask", "stdin closed", true)),
        emit(summary_chunk(1, 1, 0.5)), wait_cancel()},
       nullptr,
       {"question:", "tool_result:stdin closed", "usage:", "status:stopped"}},
      {"swept", {emit(ChunkKind::Text, "a"), wait_cancel()}, sweep, {"text:a", "status:failed"}},
  };
  std::vector<std::pair<const Case*, Uuid>> runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_->push(c.steps);
    auto inv = engine().spawn_agent(ctx(), request());
    ASSERT_TRUE(inv);
    if (c.end) c.end(inv->id);
    ASSERT_TRUE(eventually([&] { return ended(inv->id); }));
    runs.emplace_back(&c, inv->id);
  }
  engine().shutdown();  // the run threads are done: nothing more can follow
  internals().wait_background_idle();
  for (const auto& [c, id] : runs) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(heard_of(id), c->want);
    for (const auto& t : events_.trail(id)) EXPECT_EQ(t.find("chunk:status"), std::string::npos) << t;
  }
}

TEST_P(EngineRun, ChunkOfUnknownRunIsStillSent) {
  std::atomic<int> heard{0};
  engine().add_chunk_listener(
      [&](const Uuid&, const Uuid&, const Chunk&, const std::string&, const std::string&) { ++heard; });
  const auto id = Uuid::random();
  Chunk c;
  c.kind = ChunkKind::Text;
  c.content = "orphan";
  internals().broadcast_chunk(thread_id_, id, c, "a", "n");
  internals().wait_background_idle();
  EXPECT_EQ(events_.trail(id), std::vector<std::string>{"chunk:text:orphan"});
  EXPECT_EQ(heard, 1);
  auto rows = blocks_->find_by_invocation(ctx(), id);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// A reply the store keeps refusing: the run stays running, unannounced,
// while the ending is retried; past the bound it is failed with a note and
// the reply survives in the log.
TEST_P(EngineRun, EndingRefusedPastTheBoundFailsTheRunAndLogsTheReply) {
  ending_retry_bound_ = 1min;
  exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  script_->push({emit(ChunkKind::Text, "kept words"), session("s1")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Run ending not stored yet, retrying") > 0; }));
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Running);
  EXPECT_TRUE(events_.of_type("agent_message").empty());

  ASSERT_TRUE(eventually([&] {
    clock_.advance(20s);
    return model::is_final(stored(inv->id).status);
  }));
  const auto failed = stored(inv->id);
  EXPECT_EQ(failed.status, InvocationStatus::Failed);
  EXPECT_EQ(failed.output.rfind("the run's ending could not be stored: ", 0), 0u) << failed.output;
  EXPECT_TRUE(agent_messages().empty());
  EXPECT_TRUE(events_.of_type("agent_message").empty());
  EXPECT_TRUE(eventually([&] { return events_.trail(inv->id).back() == "agent_status:failed"; }))
      << ::testing::PrintToString(events_.trail(inv->id));
  const auto lines = log_sink_->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("the agent's reply follows") != std::string::npos &&
                                   l.find("kept words") != std::string::npos;
                          }),
            1);
}

// A reply whose completion the store refuses past the bound, while it
// takes the reply itself: the failed record keeps what the agent said, as
// the text of a run that did not complete.
TEST_P(EngineRun, TheGiveUpRecordKeepsTheReplyWhenTheStoreTakesIt) {
  ending_retry_bound_ = 1min;
  exec("CREATE TRIGGER refuse_completion BEFORE UPDATE ON agent_invocations WHEN NEW.status = 'completed' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  script_->push({emit(ChunkKind::Text, "kept words"), session("s1")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  // The clock moves only once the tool has returned: moved before, it can
  // pass the run's own time limit on a busy machine, which kills the tool.
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Run ending not stored yet, retrying") > 0; }));
  ASSERT_TRUE(eventually([&] {
    clock_.advance(20s);
    return model::is_final(stored(inv->id).status);
  }));
  ASSERT_TRUE(finished(inv->id));
  const auto failed = stored(inv->id);
  EXPECT_EQ(failed.status, InvocationStatus::Failed);
  EXPECT_EQ(failed.output.rfind("the run's ending could not be stored: ", 0), 0u) << failed.output;
  const auto replies = agent_messages();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, "kept words");
  EXPECT_NE(replies[0].metadata.value_or("").find(R"("runStatus":"failed")"), std::string::npos)
      << replies[0].metadata.value_or("");
  EXPECT_TRUE(eventually([&] { return events_.of_type("agent_message").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return events_.trail(inv->id).back() == "agent_status:failed"; }))
      << ::testing::PrintToString(events_.trail(inv->id));
}

// Past the bound the run is failed with a note; while the store refuses
// that record too, nothing is announced and the record is tried again,
// then announced once, when it lands.
TEST_P(EngineRun, TheGiveUpRecordIsRetriedAndAnnouncedOnceStored) {
  ending_retry_bound_ = 1min;
  exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  exec("CREATE TRIGGER refuse_failures BEFORE UPDATE ON agent_invocations WHEN NEW.status = 'failed' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  script_->push({emit(ChunkKind::Text, "kept words"), session("s1")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Run ending not stored yet, retrying") > 0; }));
  ASSERT_TRUE(eventually([&] {
    clock_.advance(20s);
    return log_sink_->count("Failed to update invocation on error") > 0;
  }));
  for (int i = 0; i < 5; ++i) {
    clock_.advance(20s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Running);
  const auto failed_heard = [&] {
    const auto t = events_.trail(inv->id);
    return std::count(t.begin(), t.end(), "agent_status:failed");
  };
  EXPECT_EQ(failed_heard(), 0);

  exec("DROP TRIGGER refuse_failures");
  ASSERT_TRUE(eventually([&] {
    clock_.advance(5s);
    return stored(inv->id).status == InvocationStatus::Failed;
  }));
  ASSERT_TRUE(finished(inv->id));
  EXPECT_EQ(stored(inv->id).output.rfind("the run's ending could not be stored: ", 0), 0u);
  EXPECT_TRUE(eventually([&] { return failed_heard() == 1; }));
  internals().wait_background_idle();
  EXPECT_EQ(failed_heard(), 1);
}

// A run the sweep fails while the store refuses failures: the sweep's
// verdict and the run's own failure are both retried, and the browser
// hears "failed" once, whichever lands first.
TEST_P(EngineRun, ARunSweptDuringAStoreFaultIsAnnouncedFailedOnce) {
  freeze_timer_ = true;
  script_->push({emit(ChunkKind::Text, "a"), wait_cancel()});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return script_->running > 0 && !events_.of_type("agent_output_chunk").empty(); }));
  exec("CREATE TRIGGER refuse_failures BEFORE UPDATE ON agent_invocations WHEN NEW.status = 'failed' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  clock_.advance(601s);
  internals().cleanup_stale_agents();
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Run ending not stored yet, retrying") >= 2; }));
  exec("DROP TRIGGER refuse_failures");
  ASSERT_TRUE(eventually([&] {
    clock_.advance(1s);
    return stored(inv->id).status == InvocationStatus::Failed && log_sink_->count("executeAgent completed") > 0;
  }));
  engine().shutdown();
  internals().wait_background_idle();
  const auto t = events_.trail(inv->id);
  EXPECT_EQ(std::count(t.begin(), t.end(), "agent_status:failed"), 1) << ::testing::PrintToString(t);
}

ORBANA_ENGINE_TEST_SUITE(EngineRun);

// A run that ends with a large reply while another writer holds its row,
// and the stop that follows at once: the ending's try is cut short when the
// stop's clock reaches its deadline less the reserve for keeping, and the
// stop ends with the ending kept whole, needing none of that reserve's
// clock time.
TEST_P(EngineRun, AStopLeavesTheTimeToKeepALargeEndingTheStoreHolds) {
  constexpr std::size_t kReply = 2 << 20;
  testing_support::TempDir spill("orbana-stop");
  ending_spill_folder_ = (spill.path() / "endings").string();
  script_->push({emit(ChunkKind::Text, std::string(kReply, 'w')), wait_release()});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return script_->running > 0 && stored(inv->id).status == InvocationStatus::Running; }));
  internals().wait_background_idle();
  auto held = db().begin(ctx());
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(held->exec(ctx(), "UPDATE agent_invocations SET output = output WHERE id = ?", inv->id.to_string()));

  script_->release();
  ASSERT_TRUE(eventually([&] { return log_sink_->count("[PERF] CLI execution completed") > 0; }));
  auto stop = std::async(std::launch::async, [&] { engine().shutdown(); });
  ASSERT_TRUE(eventually([&] { return internals().stopping(); }));
  const auto tries_end = EngineImplTestPeer::tries_end_after_stop();
  clock_.advance(tries_end - 1ms);
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "the stop ended before its tries did";
  EXPECT_EQ(log_sink_->count("Run ending kept for the next start"), 0);
  clock_.advance(1ms);
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "the stop waits past the end of its tries";
  ASSERT_TRUE(held->rollback());

  EXPECT_EQ(log_sink_->count("Run ending kept for the next start"), 1);
  EXPECT_EQ(log_sink_->count("engine: runs still going at shutdown"), 0);
  EXPECT_EQ(stored(inv->id).status, InvocationStatus::Running);
  std::vector<std::filesystem::path> kept;
  for (const auto& f : std::filesystem::directory_iterator(ending_spill_folder_)) kept.push_back(f.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_GT(std::filesystem::file_size(kept[0]), kReply);
}

// A stop that keeps a run's ending the store refuses: until a start
// stores it, the run's answers say its ending waits, and its pages hear so.
TEST_P(EngineRun, AnEndingKeptAtTheStopSaysItWaits) {
  testing_support::TempDir spill("orbana-stop");
  ending_spill_folder_ = (spill.path() / "endings").string();
  script_->push({emit(ChunkKind::Text, "kept for later"), wait_release()});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv);
  ASSERT_TRUE(eventually([&] { return script_->running > 0 && stored(inv->id).status == InvocationStatus::Running; }));
  exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  script_->release();
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Failed to update invocation") > 0; }));
  engine().shutdown();
  ASSERT_EQ(log_sink_->count("Run ending kept for the next start"), 1);
  auto answered = engine().get_invocation_status(ctx(), inv->id);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, InvocationStatus::Running);
  EXPECT_TRUE(answered->ending_waits);
  auto listed = engine().get_invocations_by_thread(ctx(), thread_id_, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().ending_waits);
  const auto told = events_.of_type("ending_waits");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload, Json({{"invocationId", inv->id.to_string()}, {"waits", true}}));
}

// A run whose process ended while the store refuses its ending says so
// while the tries go on, and reads its real status once one lands; one
// given up past the bound no longer says it waits either.
TEST_P(EngineRun, ALiveEndingTheStoreRefusesSaysItWaitsUntilStored) {
  ending_retry_bound_ = 1min;
  // What the run's own answer and the thread's list say, in that order.
  using Said = std::pair<bool, bool>;
  const auto waits = [&](const Uuid& id) {
    auto answered = engine().get_invocation_status(ctx(), id);
    auto listed = engine().get_invocations_by_thread(ctx(), thread_id_, {});
    EXPECT_TRUE(answered && listed);
    if (!answered || !listed) return Said{};
    const auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& r) { return r.id == id; });
    EXPECT_NE(it, listed->end());
    return Said{answered->ending_waits, it != listed->end() && it->ending_waits};
  };
  const auto told = [&](const Uuid& id) {
    std::vector<bool> said;
    for (const auto& e : events_.of_type("ending_waits")) {
      if (e.payload.at("invocationId") == id.to_string()) said.push_back(e.payload.at("waits").get<bool>());
    }
    return said;
  };
  exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  script_->push({emit(ChunkKind::Text, "landed later"), session("s1")});
  auto landed = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(landed);
  ASSERT_TRUE(eventually([&] { return log_sink_->count("Run ending not stored yet, retrying") > 0; }));
  EXPECT_EQ(stored(landed->id).status, InvocationStatus::Running);
  EXPECT_EQ(waits(landed->id), Said(true, true));
  // A page opened now hears it in the restore's running list, and a cancel
  // of it, which would stop nothing, is refused and leaves no record.
  const auto restored = engine().run_queries().get_running_agents_for_thread(thread_id_);
  ASSERT_TRUE(restored && restored->is_array() && restored->size() == 1u) << (restored ? restored->dump() : "none");
  EXPECT_EQ((*restored)[0].value("endingWaits", false), true) << restored->dump();
  const auto cancelled = engine().cancel_agent(ctx(), landed->id);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(stored(landed->id).status, InvocationStatus::Running);
  exec("DROP TRIGGER refuse_replies");
  ASSERT_TRUE(eventually([&] {
    clock_.advance(5s);
    return stored(landed->id).status == InvocationStatus::Completed;
  }));
  ASSERT_TRUE(eventually([&] { return told(landed->id).size() == 2; }));
  EXPECT_EQ(told(landed->id), (std::vector<bool>{true, false}));
  EXPECT_EQ(waits(landed->id), Said(false, false));

  exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'agent' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  script_->push({emit(ChunkKind::Text, "never landed"), session("s1")});
  auto given_up = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(given_up);
  ASSERT_TRUE(eventually([&] { return waits(given_up->id) == Said(true, true); }));
  // The sweep may fail the run before the tries reach their bound: the
  // tries go on to it all the same.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(20s);
    return model::is_final(stored(given_up->id).status) && told(given_up->id).size() == 2;
  })) << model::to_text(stored(given_up->id).status) << " " << ::testing::PrintToString(told(given_up->id))
      << ::testing::PrintToString(events_.trail(given_up->id));
  EXPECT_EQ(told(given_up->id), (std::vector<bool>{true, false}));
  EXPECT_EQ(waits(given_up->id), Said(false, false));
}

// A chat's text waits behind a run as no thread message; when its turn
// cannot start a run within the bound it is dropped, and the listeners
// hear which message went and why, since no note in the thread tells it.
TEST_P(EngineRun, AChatsWaitingMessageDroppedAtItsTurnIsNoticed) {
  ending_retry_bound_ = 0s;  // the turn gives up at its first refusal
  std::mutex mu;
  std::vector<ThreadNotice> notices;
  engine().add_notice_listener([&](const ThreadNotice& n) {
    std::lock_guard l(mu);
    notices.push_back(n);
  });
  script_->push({emit(ChunkKind::Text, "working"), wait_cancel()});
  auto running = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return script_->running > 0; }));
  const SpawnOutcome waits = engine().spawn_agent_for_user_message(ctx(), thread_id_, "second", WithRun{});
  ASSERT_TRUE(waits.status);
  ASSERT_TRUE(waits.waiting.has_value());

  exec("CREATE TRIGGER refuse_runs BEFORE INSERT ON agent_invocations "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  ASSERT_TRUE(engine().cancel_agent(ctx(), running->id));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !notices.empty();
  }));
  std::lock_guard l(mu);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, ThreadNotice::Kind::WaitingDropped);
  EXPECT_EQ(notices[0].thread_id, thread_id_);
  EXPECT_EQ(notices[0].text, "second");
  EXPECT_EQ(notices[0].why, "消息未送达：Agent 未能启动（failed to create invocation: database error），没有 Agent 回答这条消息");
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM waiting_messages"), 0);
}

}  // namespace
}  // namespace orbana::agent::testing
