#pragma once
// Test helpers for the execution engine: a scripted adapter, an event
// recorder, a recording human-task service and a fixture that builds the
// engine, with the real mention parser, over a migrated SQLite file.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/test_env.h"
#include "base/test_wait.h"
#include "base/timer.h"
#include "parser/pattern_registry.h"
#include "log/logger.h"
#include "log/test_memory_sink.h"
#include "model/enums.h"
#include "repo/agent_config_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/content_block_repository.h"
#include "repo/human_task_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "repo/waiting_message_repository.h"
#include "repo/project_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/secret_box.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/agent/base_agent_service.h"
#include "service/agent/config_service.h"
#include "events/ports.h"
#include "service/agent/engine_impl.h"
#include "service/agent/governance_digest.h"
#include "ws/engine/event_encoder.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/mention_parser_adapter.h"
#include "service/agent/registry.h"
#include "service/agent/test_builders.h"
#include "service/agent/test_engine_impl_peer.h"

namespace orbana::agent::testing {

using orbana::testing_support::eventually;
using namespace std::chrono_literals;

// A child process that only counts kills.
class FakeProcess final : public AgentProcess {
 public:
  int pid() const override { return 4242; }
  Status kill() override {
    ++kills;
    return {};
  }
  std::atomic<int> kills{0};
};

// One step of a scripted run.
struct Step {
  enum Kind { Emit, WaitCancel, WaitAnswer, WaitRelease, Fail, Session } kind = Emit;
  Chunk chunk;
  std::string text;  // error text (Fail), session id (Session)
  CliSaid said = CliSaid::Nothing;  // what the failing tool said of why (Fail)
};

inline Step emit(ChunkKind kind, std::string content = {}) {
  Step s;
  s.chunk.kind = kind;
  s.chunk.content = std::move(content);
  return s;
}
inline Step emit(Chunk c) {
  Step s;
  s.chunk = std::move(c);
  return s;
}
inline Step wait_cancel() { return Step{Step::WaitCancel, {}, {}}; }
// Waits for send_tool_result, then emits its answer as a tool_result.
inline Step wait_answer() { return Step{Step::WaitAnswer, {}, {}}; }
// Waits until the test calls FakeScript::release() (or the run is cancelled).
inline Step wait_release() { return Step{Step::WaitRelease, {}, {}}; }
inline Step fail_with(std::string text, CliSaid said = CliSaid::Nothing) {
  return Step{Step::Fail, {}, std::move(text), said};
}
inline Step session(std::string id) { return Step{Step::Session, {}, std::move(id)}; }

// What every adapter built by a FakePlugin shares: the scripts for the
// calls to come (one per execute_with_stream), and what the calls saw.
struct FakeScript {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<Step>> calls;
  // Scripts chosen by the request's input, before the queue above.
  std::map<std::string, std::vector<Step>> by_input;
  std::vector<ExecutionRequest> requests;
  std::vector<std::string> answers;
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
  std::atomic<int> running{0};
  bool released = false;  // guarded by mu

  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  void push(std::vector<Step> steps) {
    std::lock_guard l(mu);
    calls.push_back(std::move(steps));
  }
  std::vector<ExecutionRequest> seen() {
    std::lock_guard l(mu);
    return requests;
  }
};

class FakeAdapter final : public AgentAdapter, public ToolResultSender {
 public:
  explicit FakeAdapter(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}

  Status check_health(const ContextPtr&) override { return {}; }
  ExecutionOutcome execute_with_stream(const ContextPtr& ctx, const ExecutionRequest& req,
                                       const ChunkCallback& on_chunk) override {
    std::vector<Step> steps;
    {
      std::lock_guard l(script_->mu);
      script_->requests.push_back(req);
      if (auto it = script_->by_input.find(req.input); it != script_->by_input.end()) {
        steps = it->second;
      } else if (!script_->calls.empty()) {
        steps = std::move(script_->calls.front());
        script_->calls.pop_front();
      }
    }
    // The child exists before the run counts as running, so a test that
    // waits for the run can rely on it being killable.
    {
      std::lock_guard l(mu_);
      current_ = script_->process;
    }
    ++script_->running;
    ExecutionOutcome out;
    ExecutionResult result;
    result.session_id = req.session_id.empty() ? "new-session" : req.session_id;
    result.resumed = !req.session_id.empty();
    for (auto& s : steps) {
      if (ctx->done()) break;
      if (s.kind == Step::Emit) {
        on_chunk(s.chunk);
      } else if (s.kind == Step::Session) {
        result.session_id = s.text;
      } else if (s.kind == Step::Fail) {
        out.error = Error(ErrorKind::Internal, s.text);
        result.said = s.said;
        break;
      } else if (s.kind == Step::WaitCancel) {
        while (!ctx->wait_for(5ms)) {
        }
      } else if (s.kind == Step::WaitRelease) {
        // Subscribed before the lock is taken and dropped after it is let
        // go: the callback runs at once on an ended context, and takes it.
        auto sub = ctx->on_done([this] {
          std::lock_guard g(script_->mu);
          script_->cv.notify_all();
        });
        std::unique_lock l(script_->mu);
        script_->cv.wait(l, [&] { return ctx->done() || script_->released; });
      } else if (s.kind == Step::WaitAnswer) {
        std::string answer;
        std::unique_lock l(script_->mu);
        auto sub = ctx->on_done([this] { script_->cv.notify_all(); });
        script_->cv.wait(l, [&] { return ctx->done() || answered_; });
        if (!answered_) break;
        answer = answer_;
        answered_ = false;
        l.unlock();
        Chunk c;
        c.kind = ChunkKind::ToolResult;
        c.tool_id = answer_tool_;
        c.content = answer;
        on_chunk(c);
      }
    }
    {
      std::lock_guard l(mu_);
      current_.reset();
    }
    --script_->running;
    if (!out.error && ctx->done()) out.error = Error(ErrorKind::Cancelled, "CLI execution failed: signal: killed");
    out.result = result;
    return out;
  }
  std::shared_ptr<AgentProcess> get_current_process() override {
    std::lock_guard l(mu_);
    return current_;
  }

  Status send_tool_result(const Uuid&, std::string_view tool_call_id, std::string_view result) override {
    std::lock_guard l(script_->mu);
    script_->answers.emplace_back(result);
    answered_ = true;
    answer_ = std::string(result);
    answer_tool_ = std::string(tool_call_id);
    script_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeScript> script_;
  std::mutex mu_;
  std::shared_ptr<AgentProcess> current_;
  bool answered_ = false;  // guarded by script_->mu
  std::string answer_, answer_tool_;
};

// Records every event the engine sends.
class EventRecorder final : public events::EventSink {
 public:
  void broadcast_to_thread(std::string_view thread_id, const events::WSMessage& m) override {
    if (const int ms = started_delay_ms; ms > 0 && m.type == "agent_status" && m.payload.is_object() &&
                                          m.payload.value("status", std::string()) == "started") {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::lock_guard l(mu_);
    EXPECT_EQ(thread_id, m.thread_id);
    events_.push_back(m);
  }
  void broadcast_global(const events::WSMessage& m) override {
    std::lock_guard l(mu_);
    events_.push_back(m);
  }
  // How long a "started" announcement takes to be heard, as a slow
  // browser connection makes it; the run must not be heard of before it.
  std::atomic<int> started_delay_ms{0};
  std::vector<events::WSMessage> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // Events of one invocation, in order, as "type" or "type:status".
  std::vector<std::string> trail(const Uuid& invocation_id) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      const auto& p = e.payload;
      if (!p.is_object() || p.value("invocationId", std::string()) != invocation_id.to_string()) continue;
      if (e.type == "agent_status") {
        out.push_back("agent_status:" + p.value("status", std::string()));
      } else if (e.type == "agent_output_chunk") {
        out.push_back("chunk:" + p.value("chunkType", std::string()) + ":" + p.value("chunk", std::string()));
      } else {
        out.push_back(e.type);
      }
    }
    return out;
  }
  std::vector<events::WSMessage> of_type(std::string_view type) const {
    std::vector<events::WSMessage> out;
    for (const auto& e : events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<events::WSMessage> events_;
};

class RecordingHumanTasks final : public HumanTaskService {
 public:
  Result<model::HumanTask> create_task_from_waiting(const ContextPtr&, const Uuid&, const Uuid& invocation_id,
                                                    const Uuid&, std::string_view, std::string_view reason) override {
    std::lock_guard l(mu);
    reasons.emplace_back(reason);
    model::HumanTask t;
    t.invocation_id = invocation_id;
    return t;
  }
  Status complete_task_from_reply(const ContextPtr&, const Uuid& invocation_id) override {
    std::lock_guard l(mu);
    completed.push_back(invocation_id);
    return {};
  }
  Status cancel_tasks_of_invocation(const ContextPtr&, const Uuid& invocation_id) override {
    std::lock_guard l(mu);
    cancelled.push_back(invocation_id);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> reasons;
  std::vector<Uuid> completed;
  std::vector<Uuid> cancelled;
};

using log::testing::MemorySink;

class EngineTest : public repo::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    log_sink_ = std::make_shared<MemorySink>();
    logger_ = std::make_shared<log::Logger>(
        log::Level::Debug, std::vector<log::Output>{{log_sink_, log::Encoding::Text, false}}, log_sink_);
    secrets_ = std::make_unique<repo::SecretBox>(repo::SecretBox::Key{});
    invocations_ = std::make_unique<repo::AgentInvocationRepository>(base(), clock_);
    threads_ = std::make_unique<repo::ThreadRepository>(base(), clock_);
    messages_ = std::make_unique<repo::MessageRepository>(base(), clock_);
    waiting_ = std::make_unique<repo::WaitingMessageRepository>(db(), clock_);
    projects_ = std::make_unique<repo::ProjectRepository>(base(), clock_);
    workflows_ = std::make_unique<repo::WorkflowTemplateRepository>(base(), clock_);
    blocks_ = std::make_unique<repo::ContentBlockRepository>(base(), clock_);
    configs_repo_ = std::make_unique<repo::AgentConfigRepository>(base(), clock_);
    base_agents_ = std::make_unique<repo::BaseAgentRepository>(base(), *secrets_, clock_);
    writer_ = std::make_unique<InvocationWriter>(base(), clock_);

    script_ = std::make_shared<FakeScript>();
    registry_.register_plugin(PluginMeta{"fake", "Fake", "scripted", [s = script_](const model::BaseAgent&) {
                                           return std::make_shared<FakeAdapter>(s);
                                         }, ".fake", "fake"});
    patterns_ = std::make_unique<parser::PatternRegistry>(*configs_repo_, clock_);
    config_svc_ =
        std::make_unique<ConfigService>(*configs_repo_, *base_agents_, registry_, clock_, std::nullopt, patterns_.get());
    parser_ = std::make_unique<parser::Parser>(*patterns_);
    mentions_ = std::make_unique<RegistryMentionParser>(*parser_);

    // The schema seeds roles and base agents; these tests choose their own.
    exec("DELETE FROM agent_configs");
    exec("DELETE FROM base_agents");
    ASSERT_NO_FATAL_FAILURE(use_base_agent("fake agent", "fake", /*is_default=*/true));
    config_ = make_config("Dev", "developer");
    thread_id_ = make_thread();
  }

  void TearDown() override {
    engine_.reset();
    timer_.reset();
    pool_.reset();
    RepoTest::TearDown();
  }

  // Builds the engine; tests may change the settings below first.
  EngineImpl& engine() {
    if (!engine_) {
      pool_ = std::make_unique<TaskPool>(4, "test-pool");
      // A timer on a clock that never moves runs no sweep and no heartbeat:
      // tests then call the sweep themselves.
      timer_ = std::make_unique<TimerService>(freeze_timer_ ? frozen_clock_ : clock_, "test-timer");
      EngineDeps d;
      d.invocation_repo = invocations_.get();
      d.thread_repo = threads_.get();
      d.msg_repo = messages_.get();
      d.waiting_repo = waiting_.get();
      d.config_svc = config_svc_.get();
      d.base_agent_repo = base_agents_.get();
      d.workflow_repo = workflows_.get();
      d.project_repo = projects_.get();
      d.events = &event_encoder_;
      d.mention_parser = mention_override_ != nullptr ? mention_override_ : mentions_.get();
      d.content_block_repo = blocks_.get();
      d.human_task_svc = &human_tasks_;
      d.human_task_enabled = human_tasks_enabled_;
      d.logger = logger_;
      d.invocation_writer = writer_.get();
      d.registry = &registry_;
      d.governance_digest = &governance_digest_;
      d.clock = &clock_;
      d.pool = pool_.get();
      d.timer = timer_.get();
      d.ending_retry_bound = ending_retry_bound_;
      d.own_folders_root = without_own_folders_ ? std::string() : own_folders_.str();
      d.ending_spill_folder = ending_spill_folder_;
      engine_ = std::make_unique<EngineImpl>(std::move(d));
    }
    return *engine_;
  }
  // The engine's internals, for the checks that need them.
  EngineImplTestPeer internals() { return EngineImplTestPeer(engine()); }

  // Stores a base agent of `type` and makes it the one new roles use.
  void use_base_agent(std::string name, std::string type, bool is_default = false, std::string cli_path = "",
                      std::string default_model = "") {
    model::BaseAgent b;
    b.id = Uuid::random();
    b.name = std::move(name);
    b.type = std::move(type);
    b.is_default = is_default;
    b.cli_path = std::move(cli_path);
    b.default_model = std::move(default_model);
    b.created_at = b.updated_at = clock_.now();
    ASSERT_TRUE(base_agents_->create(ctx(), b));
    base_agent_id_ = b.id;
  }

  ConfigPtr make_config(std::string name, std::string role, bool is_default = false) {
    CreateAgentRequest r;
    r.name = std::move(name);
    r.role = std::move(role);
    r.base_agent_id = base_agent_id_;
    r.system_prompt = "You are " + r.name;
    r.is_default = is_default;
    auto c = config_svc_->create(ctx(), r);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  Uuid make_thread() {
    model::Thread t;
    t.id = Uuid::random();
    t.name = "t";
    t.status = "idle";
    t.current_phase = "requirement";
    EXPECT_TRUE(threads_->create(ctx(), t));
    return t.id;
  }

  // An agent role with its own mention patterns.
  ConfigPtr make_agent(std::string name, std::string role, std::vector<std::string> patterns = {},
                       std::string description = "") {
    CreateAgentRequest r;
    r.name = std::move(name);
    r.role = std::move(role);
    r.base_agent_id = base_agent_id_;
    r.description = std::move(description);
    r.system_prompt = "You are " + r.name;
    r.mention_patterns = std::move(patterns);
    auto c = config_svc_->create(ctx(), r);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  // A workflow template (an agent team); the JSON fields as stored.
  Uuid make_team(std::vector<std::string> agent_ids, std::string transitions = "[]", std::string routable = "[]",
                 std::string name = "team") {
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = std::move(name);
    t.agent_ids = dump_json(Json(agent_ids));
    t.transitions = std::move(transitions);
    t.checkpoints = "[]";
    t.routable_teams = std::move(routable);
    EXPECT_TRUE(workflows_->create(ctx(), t));
    return t.id;
  }

  // A thread of a project; the project names `project_team`, the thread
  // itself `thread_team`.
  Uuid make_team_thread(std::optional<Uuid> project_team, std::optional<Uuid> thread_team = std::nullopt,
                        std::string local_path = "/work/p") {
    model::Project p;
    p.id = Uuid::random();
    p.name = "proj";
    p.type = "service";
    p.mode = "new";
    p.status = "draft";
    p.local_path = std::move(local_path);
    p.workflow_template_id = project_team;
    EXPECT_TRUE(projects_->create(ctx(), p));
    model::Thread t;
    t.id = Uuid::random();
    t.project_id = p.id;
    t.name = "t";
    t.status = "idle";
    t.current_phase = "requirement";
    t.workflow_template_id = thread_team;
    EXPECT_TRUE(threads_->create(ctx(), t));
    return t.id;
  }

  SpawnRequest request(std::string input = "hi") {
    SpawnRequest r;
    r.thread_id = thread_id_;
    r.config_id = config_->id;
    r.input = std::move(input);
    r.session_strategy = SessionStrategy::New;
    return r;
  }

  // A run of the thread stored as `running`, as a stop or a crash leaves
  // one, with nothing in the engine's table.
  model::AgentInvocation store_running_run() {
    model::AgentInvocation inv;
    inv.id = Uuid::random();
    inv.thread_id = thread_id_;
    inv.agent_config_id = config_->id;
    inv.role = "developer";
    inv.agent_name = "Dev";
    inv.status = model::InvocationStatus::Running;
    inv.input = "please greet";
    inv.created_at = clock_.now();
    inv.started_at = inv.created_at;
    EXPECT_TRUE(invocations_->create(ctx(), inv));
    return inv;
  }

  model::AgentInvocation stored(const Uuid& id) {
    auto inv = invocations_->find_by_id(ctx(), id);
    EXPECT_TRUE(inv) << (inv ? "" : inv.error().message());
    return inv ? *inv : model::AgentInvocation{};
  }

  // Waits until the run has left the table and its status is final.
  bool finished(const Uuid& id, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return !internals().has_running(id); }, limit) &&
           eventually([&] { return model::is_final(stored(id).status); }, limit);
  }

  // How often a completed run's reply went through routing.
  std::size_t routing_passes() const { return log_sink_->count("parseMentions: 解析结果"); }

  std::vector<model::Message> agent_messages() {
    auto msgs = messages_->find_by_thread_id(ctx(), thread_id_, 100);
    EXPECT_TRUE(msgs);
    std::vector<model::Message> out;
    if (!msgs) return out;
    for (auto& m : *msgs) {
      if (m.role == model::MessageRole::Agent) out.push_back(std::move(m));
    }
    return out;
  }

  FakeClock clock_;
  FakeClock frozen_clock_;
  bool freeze_timer_ = false;
  std::chrono::nanoseconds ending_retry_bound_ = RunEndings::kDefaultRetryBound;
  std::string ending_spill_folder_;  // empty: endings refused at the stop are lost
  std::shared_ptr<MemorySink> log_sink_;
  std::shared_ptr<log::Logger> logger_;  // the session log, into log_sink_; tests may replace it first
  std::unique_ptr<repo::SecretBox> secrets_;
  std::unique_ptr<repo::AgentInvocationRepository> invocations_;
  std::unique_ptr<repo::ThreadRepository> threads_;
  std::unique_ptr<repo::MessageRepository> messages_;
  std::unique_ptr<repo::WaitingMessageRepository> waiting_;
  std::unique_ptr<repo::ProjectRepository> projects_;
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows_;
  std::unique_ptr<repo::ContentBlockRepository> blocks_;
  std::unique_ptr<repo::AgentConfigRepository> configs_repo_;
  std::unique_ptr<repo::BaseAgentRepository> base_agents_;
  std::unique_ptr<InvocationWriter> writer_;
  std::unique_ptr<ConfigService> config_svc_;
  AdapterRegistry registry_;
  GovernanceDigest governance_digest_;  // the built-in text
  std::shared_ptr<FakeScript> script_;
  EventRecorder events_;
  ws::EngineEventEncoder event_encoder_{events_};
  std::unique_ptr<parser::PatternRegistry> patterns_;
  std::unique_ptr<parser::Parser> parser_;
  std::unique_ptr<RegistryMentionParser> mentions_;
  MentionParser* mention_override_ = nullptr;  // replaces the real parser when set
  RecordingHumanTasks human_tasks_;
  bool human_tasks_enabled_ = true;
  Uuid base_agent_id_;
  ConfigPtr config_;
  Uuid thread_id_;
  // Where the runs of threads without a project work; with the flag, nowhere.
  testing_support::TempDir own_folders_{"orbana-own-folders"};
  bool without_own_folders_ = false;
  std::unique_ptr<TaskPool> pool_;
  std::unique_ptr<TimerService> timer_;
  std::unique_ptr<EngineImpl> engine_;
};

}  // namespace orbana::agent::testing

// The engine's tests run on SQLite; the storage itself is tested per database
// in the repository tests.
#define ORBANA_ENGINE_TEST_SUITE(suite) \
  INSTANTIATE_TEST_SUITE_P(Db, suite, ::testing::Values("sqlite"), [](const auto& info) { return info.param; })
