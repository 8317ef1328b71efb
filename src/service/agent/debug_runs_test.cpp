// Debug runs, over a migrated SQLite file, a real hub
// and a scripted adapter.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/agent/debug_thread_manager.h"
#include "service/agent/test_engine.h"
#include "ws/engine/service_event_encoder.h"
#include "ws/hub.h"
#include "ws/test_recording_connection.h"

namespace orbana::agent::testing {
namespace {

using ws::testing::RecordingConnection;

constexpr std::string_view kToken = "sk-debug-run-token-never-logged";

// The hub's events as they are, with `on_reply` told of each debug reply
// as it is announced, before it goes on.
class ReplyHook final : public events::ServiceEvents {
 public:
  // Keeps only a reference, so the wrapped sink must outlive the hook; the fixture declares
  // service_events_ ahead of hooked_events_ for that.
  explicit ReplyHook(events::ServiceEvents& inner) : inner_(inner) {}
  // Not guarded by a lock: set it before the first spawn, as the runs' threads read it. Left
  // empty, replies pass straight through.
  std::function<void(const events::DebugAgentMessage&)> on_reply;

  void agent_message(const events::AgentMessage& e) override { inner_.agent_message(e); }
  // The hook runs to its end before the event is forwarded, so whatever it does happens while no
  // browser has yet seen the reply.
  void debug_agent_message(const events::DebugAgentMessage& e) override {
    if (on_reply) on_reply(e);
    inner_.debug_agent_message(e);
  }
  void debug_output_chunk(const events::DebugOutputChunk& e) override { inner_.debug_output_chunk(e); }
  void debug_error(const events::DebugError& e) override { inner_.debug_error(e); }
  void debug_thread_expired(const events::DebugThreadExpired& e) override { inner_.debug_thread_expired(e); }
  void queue_updated(const events::QueueUpdated& e) override { inner_.queue_updated(e); }
  void human_task_created(const events::HumanTaskCreated& e) override { inner_.human_task_created(e); }
  void human_task_completed(const events::HumanTaskCompleted& e) override { inner_.human_task_completed(e); }
  void human_task_cancelled(const events::HumanTaskCancelled& e) override { inner_.human_task_cancelled(e); }
  void routing_changed(const events::RoutingChanged& e) override { inner_.routing_changed(e); }
  std::size_t thread_client_count(const Uuid& thread_id) const override {
    return inner_.thread_client_count(thread_id);
  }

 private:
  events::ServiceEvents& inner_;
};

// The regular engine fixture with a real debug-thread manager on top. The manager reports through
// hooked_events_ to the hub, so a test can check a run from three sides: the thread's stored
// messages, the frames a browser got and the requests the scripted adapter saw.
class DebugRun : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // An early return leaves the hub thread unstarted and the timers and manager null; TearDown
    // has to cope with that state.
    if (HasFatalFailure() || IsSkipped()) return;
    hub_loop_ = std::thread([this] { hub_.run(); });
    debug_timers_ = std::make_unique<TimerService>(debug_clock_, "debug-timers");
    manager_ = std::make_unique<DebugThreadManager>(&hooked_events_, *debug_timers_, *logger_, debug_clock_);
    engine();
    // Must come before any spawn: while the manager pointer is null, DebugRuns turns every start
    // away.
    engine().set_debug_thread_manager(manager_.get());
    // Counts chunks handed to the engine's own listeners. Debug runs send theirs through the
    // manager instead, so the count is expected to stay at 0.
    engine().add_chunk_listener([this](const Uuid&, const Uuid&, const Chunk&, const std::string&,
                                       const std::string&) { ++listener_calls_; });
  }
  // The order matters. Run threads hold a raw pointer to the manager, so the engine goes first and
  // joins them; the manager goes before the timers it was built on, and the hub loop is joined
  // before its std::thread member is destroyed.
  void TearDown() override {
    engine_.reset();  // stops the manager, waits for the debug runs
    manager_.reset();
    for (const auto& c : clients_) hub_.unregister_client(c);
    if (hub_loop_.joinable()) {
      hub_.stop();
      hub_loop_.join();
    }
    if (debug_timers_) debug_timers_->shutdown();
    EngineTest::TearDown();
  }

  // Registers a recording client on the thread. Call it before spawning, or the first chunks may
  // be missed. The client is kept in clients_ for TearDown to unregister. The check is an EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<RecordingConnection> browser(const Uuid& thread_id) {
    auto conn = std::make_shared<RecordingConnection>();
    auto client = std::make_shared<ws::Client>(hub_, conn, thread_id.to_string(), "user");
    EXPECT_TRUE(hub_.register_client(client));
    clients_.push_back(client);
    return conn;
  }

  // An empty path makes spawn fall back to the folder stored with the debug thread.
  SpawnRequest debug_request(const Uuid& thread_id, const ConfigPtr& config, std::string input,
                             std::string path = "") {
    SpawnRequest r;
    r.thread_id = thread_id;
    r.config_id = config->id;
    r.role = config->role;
    r.input = std::move(input);
    r.project_path = std::move(path);
    return r;
  }

  std::string status_of(const Uuid& thread_id) {
    auto t = manager_->get_thread(thread_id);
    return t ? t->status : "(gone)";
  }

  // Spawn marks the thread running before it returns, so this cannot succeed too early on a run
  // just started. The reply is stored before the status changes, so messages can be read right
  // after; the broadcast comes later and needs a wait of its own. A thread that is gone also
  // counts as settled, so check the status afterwards.
  bool settled(const Uuid& thread_id) {
    return eventually([&] { return status_of(thread_id) != kDebugStatusRunning; });
  }

  // A start that succeeds yields "(started)", which matches no expected error and so fails the
  // comparison readably.
  std::string spawn_error(const SpawnRequest& r) {
    auto inv = engine().spawn_debug_agent(ctx(), r);
    return inv ? "(started)" : inv.error().message();
  }

  // Separate from the engine's clock_, so debug threads can be aged past their limit without
  // moving time for the rest of the engine.
  FakeClock debug_clock_;
  std::unique_ptr<TimerService> debug_timers_;
  ws::Hub hub_;
  ws::ServiceEventEncoder service_events_{hub_};
  ReplyHook hooked_events_{service_events_};
  // Guards continued_, written on a run's thread and polled by the test's.
  std::mutex continued_mu_;
  std::optional<Status> continued_;  // what a "continue" sent from hooked_events_ got
  std::thread hub_loop_;
  std::vector<std::shared_ptr<ws::Client>> clients_;
  std::unique_ptr<DebugThreadManager> manager_;
  std::atomic<int> listener_calls_{0};
};

TEST_P(DebugRun, RoleWithoutBaseAgentRunsOnTheDefaultAndLeavesNoTraceInTheEngine) {
  // The default base agent carries a token: the adapter gets it, no log line does.
  exec("DELETE FROM base_agents");
  model::BaseAgent b;
  b.id = Uuid::random();
  b.name = "fake default";
  b.type = "fake";
  b.is_default = true;
  b.api_token = std::string(kToken);
  b.created_at = b.updated_at = clock_.now();
  ASSERT_TRUE(base_agents_->create(ctx(), b));
  // With a nil id the role names no base agent, so spawn skips the lookup by id and asks for the
  // default at once.
  base_agent_id_ = Uuid::nil();
  const ConfigPtr role = make_config("Solo", "developer");
  ASSERT_TRUE(role && role->base_agent_id.is_nil());

  const Uuid thread = manager_->create_thread("/work/demo").id;
  auto conn = browser(thread);
  // The result carries no output: the reply is every chunk joined, whatever its type.
  script_->push({emit(ChunkKind::Thinking, "hmm "), emit(ChunkKind::Text, "Hello"), emit(ChunkKind::ToolUse, ""),
                 emit(ChunkKind::Text, " world")});
  // A request that names no folder works in its debug thread's.
  auto inv = engine().spawn_debug_agent(ctx(), debug_request(thread, role, "say hi"));
  ASSERT_TRUE(inv) << inv.error().message();
  // Spawn returns its own copy, made at the start, so it says Running even if the run has already
  // finished.
  EXPECT_EQ(inv->status, model::InvocationStatus::Running);
  EXPECT_EQ(inv->thread_id, thread);
  EXPECT_EQ(inv->agent_config_id, role->id);
  EXPECT_EQ(inv->input, "say hi");
  ASSERT_TRUE(settled(thread));
  EXPECT_EQ(status_of(thread), "completed");

  const auto seen = script_->seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].base_agent);
  EXPECT_EQ(seen[0].base_agent->id, b.id);
  EXPECT_EQ(seen[0].base_agent->api_token, kToken);
  ASSERT_TRUE(seen[0].context);
  EXPECT_EQ(seen[0].context->layer0, "You are Solo");
  // A debug run fills layer0 alone, from the role's system prompt; joining the other three checks
  // them all at once.
  EXPECT_EQ(seen[0].context->layer1 + seen[0].context->layer2 + seen[0].context->layer3, "");
  EXPECT_EQ(seen[0].work_dir, "/work/demo");
  // run_debug sets neither field on the adapter's request; the invocation id shows up only in the
  // chunk broadcasts.
  EXPECT_EQ(seen[0].session_id, "");
  EXPECT_TRUE(seen[0].invocation_id.is_nil());

  const auto t = manager_->get_thread(thread);
  ASSERT_EQ(t->messages.size(), 2u);
  EXPECT_EQ(t->messages[0]->role, model::MessageRole::User);
  EXPECT_EQ(t->messages[0]->content, "say hi");
  EXPECT_EQ(t->messages[1]->role, model::MessageRole::Agent);
  EXPECT_EQ(t->messages[1]->agent_id, role->id.to_string());
  EXPECT_EQ(t->messages[1]->content, "hmm Hello world");

  // The reply is broadcast after the last chunk, so once it has arrived the chunks can be counted
  // without waiting.
  ASSERT_TRUE(eventually([&] { return conn->of_type("agent_message").size() == 1; }));
  const auto chunks = conn->of_type("agent_output_chunk");
  // The empty ToolUse chunk is broadcast too: it adds nothing to the text but makes the count
  // four.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[1]["payload"], Json({{"chunk", "Hello"},
                                        {"invocationId", inv->id.to_string()},
                                        {"agentId", role->id.to_string()},
                                        {"agentName", "Solo"}}));
  EXPECT_EQ(chunks[1]["threadId"], thread.to_string());
  const Json reply = conn->of_type("agent_message")[0]["payload"];
  EXPECT_EQ(reply["content"], "hmm Hello world");
  EXPECT_EQ(reply["agentRole"], "developer");
  EXPECT_EQ(reply["messageId"], t->messages[1]->id.to_string());

  // Nothing reached the database, the running table or the chunk listeners.
  internals().wait_background_idle();
  EXPECT_EQ(listener_calls_.load(), 0);
  EXPECT_EQ(internals().running_count(), 0u);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM agent_invocations"), 0);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(events_.events().size(), 0u);
  EXPECT_EQ(log_sink_->count("SpawnDebugAgent: using default baseAgent"), 1u);
  EXPECT_EQ(log_sink_->count("SpawnDebugAgent: got baseAgent"), 1u);
  EXPECT_EQ(log_sink_->count(kToken), 0u);

  // A further message goes to the role that answered, in the stored folder.
  script_->push({emit(ChunkKind::Text, "again")});
  // The role is found by walking the thread's messages from the newest back to the first one from
  // an agent, here the reply "hmm Hello world".
  ASSERT_TRUE(engine().continue_debug_agent(ctx(), thread, "more"));
  ASSERT_TRUE(settled(thread));
  ASSERT_EQ(script_->seen().size(), 2u);
  EXPECT_EQ(script_->seen()[1].config->id, role->id);
  EXPECT_EQ(script_->seen()[1].input, "more");
  EXPECT_EQ(script_->seen()[1].work_dir, "/work/demo");
  // Two from the first run, then "more" and "again".
  EXPECT_EQ(manager_->get_thread(thread)->messages.size(), 4u);
}

// Most cases share one thread, so each refusal must hand it back: a thread left running would
// answer the next case with "agent is busy".
TEST_P(DebugRun, StartsThatCannotRunSayWhyAndLeaveTheThreadIdle) {
  const Uuid thread = manager_->create_thread("/work/demo").id;

  {
    // Built but never given a manager.
    EngineDeps d;
    d.invocation_repo = invocations_.get();
    d.config_svc = config_svc_.get();
    d.logger = logger_;
    d.invocation_writer = writer_.get();
    d.registry = &registry_;
    d.governance_digest = &governance_digest_;
    d.clock = &clock_;
    d.pool = pool_.get();
    d.timer = timer_.get();
    auto bare = make_engine(std::move(d));
    // The manager is checked before the thread, so a valid thread id makes no difference here.
    EXPECT_EQ(bare->spawn_debug_agent(ctx(), debug_request(thread, config_, "x")).error().message(),
              "debug thread manager not initialized");
    EXPECT_EQ(bare->continue_debug_agent(ctx(), thread, "x").error().message(), "debug thread manager not initialized");
  }

  const Uuid unknown = Uuid::random();
  EXPECT_EQ(spawn_error(debug_request(unknown, config_, "x")), "debug thread not found: " + unknown.to_string());
  EXPECT_EQ(engine().continue_debug_agent(ctx(), unknown, "x").error().message(),
            "debug thread not found: " + unknown.to_string());

  SpawnRequest missing_role = debug_request(thread, config_, "x");
  missing_role.config_id = Uuid::random();
  // Only the prefix is compared; the rest is the config service's own error.
  EXPECT_EQ(spawn_error(missing_role).rfind("agent config not found: ", 0), 0u) << spawn_error(missing_role);
  EXPECT_EQ(status_of(thread), "idle");

  use_base_agent("mystery", "no-such-plugin");
  const ConfigPtr odd = make_config("Odd", "developer");
  // The adapter is looked up before the user's message is stored, so this refusal adds nothing to
  // the thread.
  EXPECT_EQ(spawn_error(debug_request(thread, odd, "x")), "不支持的基础Agent类型: no-such-plugin");
  EXPECT_EQ(status_of(thread), "idle");

  exec("DELETE FROM base_agents");
  // Odd still names the deleted agent: the lookup by id finds nothing, which is logged, and then
  // there is no default either.
  EXPECT_EQ(spawn_error(debug_request(thread, odd, "x")), "未找到可用的基础Agent，请先设置一个默认的基础Agent");
  EXPECT_EQ(status_of(thread), "idle");
  EXPECT_EQ(log_sink_->count("SpawnDebugAgent: baseAgent not found for config, trying default"), 1u);

  // A store that cannot be read is no missing base agent: its error goes
  // through, whether the role's own or the default was being read.
  base_agent_id_ = Uuid::nil();
  const ConfigPtr solo = make_config("Solo", "developer");
  // With the table away both queries fail instead of finding nothing. Odd has an id and fails in
  // find_by_id; Solo has none and fails in find_default.
  exec("ALTER TABLE base_agents RENAME TO base_agents_away");
  EXPECT_EQ(spawn_error(debug_request(thread, odd, "x")), "failed to find base agent: database error");
  EXPECT_EQ(spawn_error(debug_request(thread, solo, "x")), "failed to find default base agent: database error");
  EXPECT_EQ(status_of(thread), "idle");
  exec("ALTER TABLE base_agents_away RENAME TO base_agents");

  // Neither the request nor its debug thread names a folder: a run never
  // works in the server's own.
  const Uuid folderless = manager_->create_thread("").id;
  // The folder is checked before the role and its base agent, so the emptied base_agents table
  // does not get in the way.
  EXPECT_EQ(spawn_error(debug_request(folderless, config_, "x")),
            "the debug run has no working folder: neither the request nor its debug thread names a project folder "
            "(projectPath)");
  EXPECT_EQ(status_of(folderless), "idle");

  // Only user messages so far: nobody to continue with.
  EXPECT_EQ(engine().continue_debug_agent(ctx(), thread, "x").error().message(), "no previous agent context found");
}

TEST_P(DebugRun, BusyAndFailedThreadsRefuseFurtherStarts) {
  const Uuid thread = manager_->create_thread("/work/demo").id;
  auto conn = browser(thread);
  script_->push({emit(ChunkKind::Text, "working"), wait_cancel()});
  ASSERT_TRUE(engine().spawn_debug_agent(ctx(), debug_request(thread, config_, "long")));
  // The thread's status is already running when spawn returns. Waiting for the script instead
  // ensures the adapter is at work, with its cancel registered, before the thread expires.
  ASSERT_TRUE(eventually([&] { return script_->running.load() == 1; }));
  EXPECT_EQ(spawn_error(debug_request(thread, config_, "second")), "agent is busy, current status: running");

  // Expiry cancels the run and kills its child; the run's failure is still told.
  debug_clock_.advance(DebugThreadManager::kMaxAge + std::chrono::seconds(1));
  // Called directly, so the test need not wait for a timer.
  manager_->cleanup();
  EXPECT_FALSE(manager_->get_thread(thread));
  ASSERT_TRUE(eventually([&] { return script_->running.load() == 0; }));
  EXPECT_GE(script_->process->kills.load(), 1);
  ASSERT_TRUE(eventually([&] { return conn->of_type("system_message").size() == 1; }));
  EXPECT_EQ(conn->of_type("system_message")[0]["payload"]["content"],
            "Agent执行失败: CLI execution failed: signal: killed");
  EXPECT_EQ(conn->of_type("agent_message").size(), 0u);

  // A failed run ends the conversation.
  const Uuid failing = manager_->create_thread("/work/demo").id;
  auto conn2 = browser(failing);
  script_->push({emit(ChunkKind::Text, "partial"), fail_with("boom")});
  ASSERT_TRUE(engine().spawn_debug_agent(ctx(), debug_request(failing, config_, "x")));
  ASSERT_TRUE(settled(failing));
  EXPECT_EQ(status_of(failing), "error");
  ASSERT_TRUE(eventually([&] { return conn2->of_type("system_message").size() == 1; }));
  EXPECT_EQ(conn2->of_type("system_message")[0]["payload"],
            Json({{"content", "Agent执行失败: boom"}, {"level", "error"}}));
  // The chunk "partial" was broadcast, but a failed run returns before storing a reply, so only
  // the user's message is left.
  EXPECT_EQ(manager_->get_thread(failing)->messages.size(), 1u);
  // Unlike idle and completed, the error status does not let a new run start.
  EXPECT_EQ(spawn_error(debug_request(failing, config_, "again")), "agent is busy, current status: error");
}

// A "continue" sent the moment the reply is announced finds the thread
// free: the run has let go of it before the page hears the reply.
TEST_P(DebugRun, AContinueAsTheReplyIsAnnouncedIsTaken) {
  const Uuid thread = manager_->create_thread("/work/demo").id;
  // The hook runs on the runs' threads, up to the engine's shutdown in
  // TearDown: it uses only what the fixture holds.
  hooked_events_.on_reply = [this](const events::DebugAgentMessage& e) {
    std::lock_guard lock(continued_mu_);
    // Only the first reply is continued; without the check each answer would start another run.
    // Holding the lock across the call is fine because a spawn does not wait for its run.
    if (!continued_) continued_ = engine().continue_debug_agent(ctx(), e.thread_id, "and then?");
  };
  const auto answered = [this] {
    std::lock_guard lock(continued_mu_);
    return continued_;
  };
  script_->push({emit(ChunkKind::Text, "first answer")});
  // Queued ahead, since the continued run starts from inside the hook, before the test could push
  // it.
  script_->push({emit(ChunkKind::Text, "second answer")});
  ASSERT_TRUE(engine().spawn_debug_agent(ctx(), debug_request(thread, config_, "hello")));
  ASSERT_TRUE(eventually([&] { return answered().has_value(); }));
  const Status took = *answered();
  EXPECT_TRUE(took) << took.error().message();
  // Both conditions are needed: the thread is also completed after the first answer, with two
  // messages, and the fourth message is stored just before the status changes.
  ASSERT_TRUE(eventually([&] {
    auto t = manager_->get_thread(thread);
    return t && t->messages.size() == 4 && t->status == kDebugStatusCompleted;
  }));
  EXPECT_EQ(manager_->get_thread(thread)->messages.back()->content, "second answer");
}

TEST_P(DebugRun, ShutdownCancelsRunsStillGoing) {
  const Uuid thread = manager_->create_thread("/work/demo").id;
  script_->push({wait_cancel()});
  ASSERT_TRUE(engine().spawn_debug_agent(ctx(), debug_request(thread, config_, "forever")));
  ASSERT_TRUE(eventually([&] { return script_->running.load() == 1; }));
  engine().shutdown();  // returns only once the run has ended
  // No polling: shutdown has joined the run's thread by now.
  EXPECT_EQ(script_->running.load(), 0);
  EXPECT_GE(script_->process->kills.load(), 1);
  // Uses a fresh thread because a run cut off by shutdown leaves its status untouched, so the
  // first one could still answer as busy.
  EXPECT_EQ(spawn_error(debug_request(manager_->create_thread("/work/demo").id, config_, "late")),
            "engine is shutting down");
}

ORBANA_ENGINE_TEST_SUITE(DebugRun);

}  // namespace
}  // namespace orbana::agent::testing
