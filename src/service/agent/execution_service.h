#pragma once
// The execution engine: every agent run goes through it.
//
// spawn_agent stores a "pending" invocation, registers a RunningAgent and
// starts the run on a thread of its own; the run builds the prompt, gets a
// fresh adapter from the plug-in registry, streams the tool's chunks through
// broadcast_chunk (content blocks, real-time events, questions, the tool
// heartbeat, chunk listeners) and ends the invocation "completed",
// "interrupted" or "failed", or leaves it "cancelled". A sweep every 30 s
// fails runs inactive for more than 600 s (1200 s with a tool call in
// progress).
//
// A completed run hands its reply on: the thread's chain state records it
// and the agents it mentions (members of the thread's agent team or of the
// teams that team may route to) start next, each with a snapshot of the
// chain as its conversation layer.
//
// Locks: `mu_` (the running-agent table) is always taken before a run's own
// locks (heartbeat_mu, output_mu, content_blocks_mu, cmd_mu); the session
// cache lock, the chain-state lock and the thread-context cache lock are
// each taken alone; the block buffer's lock may be taken while `mu_` is
// held. No database call or event send happens under `mu_`.
//
// A "cancelled" invocation stays cancelled: every later status write is
// conditional on the stored status (see InvocationWriter).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "model/agent_role_config.h"
#include "model/base_agent.h"
#include "model/invocation.h"
#include "model/project.h"
#include "model/thread.h"
#include "model/workflow_template.h"
#include "platform/child_ledger.h"
#include "repo/base_agent_repository.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/agent/adapter.h"
#include "service/agent/base_agent_service.h"
#include "service/agent/chain_history.h"
#include "service/agent/collaborators.h"
#include "service/agent/config_service.h"
#include "service/agent/content_block.h"
#include "service/agent/content_block_buffer.h"
#include "service/agent/event_sink.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/registry.h"
#include "service/agent/spawn_request.h"
#include "ws/message.h"

namespace orbana::agent {

// Inactivity limit of a run; twice this while a tool call is in progress.
inline constexpr std::chrono::seconds kAgentExecutionTimeout{600};
inline constexpr std::chrono::seconds kSweepPeriod{30};
inline constexpr std::chrono::seconds kToolHeartbeatInterval{30};
inline constexpr std::string_view kInactiveReason = "agent inactive for timeout, no output activity";

// Receives every chunk of every regular run: (thread id, invocation id,
// chunk, agent id, agent name).
using ChunkListener =
    std::function<void(const Uuid&, const Uuid&, const Chunk&, const std::string&, const std::string&)>;

// The in-memory state of one spawned invocation.
struct RunningAgent {
  Uuid invocation_id;
  Uuid thread_id;
  ConfigPtr agent_config;
  std::shared_ptr<const model::BaseAgent> base_agent;  // may be null
  Clock::WallTime started_at_wall{};
  Clock::MonoTime started_at{};
  Clock::MonoTime last_active_at{};  // guarded by the table lock
  CancelFn cancel_func;
  std::shared_ptr<AgentAdapter> adapter;  // guarded by the table lock

  std::mutex heartbeat_mu;
  int active_tool_count = 0;
  std::function<void()> heartbeat_cancel;

  std::mutex output_mu;
  std::string accumulated_output;

  // Guards the blocks and the question state.
  std::mutex content_blocks_mu;
  std::vector<ContentBlockData> accumulated_content_blocks;
  bool waiting_for_user_input = false;
  std::string pending_question_id;
  std::string last_question_tool_id;
  // The last block changed since it was last handed to the block buffer.
  bool last_block_unsaved = false;

  std::mutex cmd_mu;  // serialises killing the child
};

// One running agent of a thread. Keys invocationId, agentId, agentName,
// accumulatedOutput, status.
struct RunningAgentState {
  std::string invocation_id;
  std::string agent_id;
  std::string agent_name;
  std::string accumulated_output;
  std::string status;
};
Json to_json(const RunningAgentState& s);

// One running agent of the process-wide list. Keys invocationId, agentName,
// projectName, threadTitle, startedAt (RFC 3339 with fraction),
// runningDurationSeconds.
struct RunningAgentInfo {
  Uuid invocation_id;
  std::string agent_name;
  std::string project_name;
  std::string thread_title;
  Clock::WallTime started_at{};
  std::int64_t running_duration_seconds = 0;
};
Json to_json(const RunningAgentInfo& i);
inline void to_json(Json& j, const RunningAgentInfo& i) { j = to_json(i); }

// What a thread's runs and routing need to know of its agent team. Cached
// per thread for kThreadContextTtl and never changed once cached.
struct ThreadContext {
  model::Thread thread;
  std::optional<model::Project> project;
  std::optional<model::WorkflowTemplate> workflow_template;
  std::vector<std::string> workflow_agent_ids;
  std::vector<model::Transition> transitions;
  // The team's agent roles that exist, in the template's order.
  std::vector<ConfigPtr> allowed_agents;
  Clock::MonoTime loaded_at{};
};
using ThreadContextPtr = std::shared_ptr<const ThreadContext>;

inline constexpr std::chrono::seconds kThreadContextTtl{300};
// Messages read for the conversation layer, and how many of them it shows.
inline constexpr std::int64_t kHistoryMessagesRead = 100;
inline constexpr std::size_t kHistoryMessagesShown = 50;

// The system layer: identity, the role's own prompt, the governance digest
// and the agents this role hands work to.
std::string build_dynamic_system_prompt_from_context(const ThreadContext& tc, const model::AgentRoleConfig& config);
// How the system layer names a downstream agent role.
std::string generate_trigger_hint(const model::AgentRoleConfig& target);
// The input of a routed run: the collaboration rules and who sent it; empty
// without a routing agent.
std::string build_a2a_input(const A2AContext& state);

struct ExecutionDeps {
  // The sixteen of the orchestrator, in its order (tracker and workflow
  // engine, held but never called, are left out).
  const repo::AgentInvocationRepository* invocation_repo = nullptr;
  const repo::ThreadRepository* thread_repo = nullptr;
  const repo::MessageRepository* msg_repo = nullptr;
  ConfigService* config_svc = nullptr;
  BaseAgentService* base_agent_svc = nullptr;                  // held, not used
  const repo::BaseAgentRepository* base_agent_repo = nullptr;  // may be null
  const repo::WorkflowTemplateRepository* workflow_repo = nullptr;
  const repo::ProjectRepository* project_repo = nullptr;
  EventSink* hub = nullptr;                      // null: nothing is announced
  std::shared_ptr<AgentAdapter> default_adapter;  // the server gives none
  MentionParser* mention_parser = nullptr;
  const repo::ContentBlockRepository* content_block_repo = nullptr;
  HumanTaskService* human_task_svc = nullptr;
  bool human_task_enabled = false;

  // The conditional status writes.
  const InvocationWriter* invocation_writer = nullptr;
  // Adapters are found here; the process registry when null.
  const AdapterRegistry* registry = nullptr;

  // Time, short tasks (listener calls, block writes) and periodic work.
  Clock* clock = nullptr;    // the system clock when null
  TaskPool* pool = nullptr;  // required
  TimerService* timer = nullptr;  // required

  // Records the tools' process groups while they run, so the next start can
  // kill what a killed server left behind; null records nothing.
  const platform::ChildLedger* child_ledger = nullptr;
};

class ExecutionService {
 public:
  // Starts the stale-agent sweep.
  explicit ExecutionService(ExecutionDeps deps);
  // Calls shutdown().
  ~ExecutionService();

  ExecutionService(const ExecutionService&) = delete;
  ExecutionService& operator=(const ExecutionService&) = delete;

  // Stores a "pending" invocation, registers it, announces "started" and
  // starts its run. Returns at once with the stored record.
  Result<model::AgentInvocation> spawn_agent(const ContextPtr& ctx, SpawnRequest req);
  // The dispatch of a message typed in the browser: picks the agent and
  // the session strategy and spawns, unless another run of the thread is
  // active (then nothing starts and no error is returned). The busy check
  // and the spawn are one step per thread.
  Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message);
  // Stops a run on a user's request; success also when it had finished.
  Status cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id);
  // Hands a user's answer to the run waiting on that question.
  Status submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id, std::string_view answer);

  void add_chunk_listener(ChunkListener listener);

  // Queries over the running-agent table.
  std::vector<RunningAgentState> get_running_agents_for_thread(const Uuid& thread_id);
  std::vector<ws::InvocationRecoveryData> get_running_invocations_with_content_blocks(const ContextPtr& ctx,
                                                                                     const Uuid& thread_id);
  std::vector<ws::InvocationRecoveryData> get_recently_completed_invocations(const ContextPtr& ctx,
                                                                             const Uuid& thread_id, int minutes);
  Result<std::vector<RunningAgentInfo>> get_all_running_agents(const ContextPtr& ctx);

  // The session resume rule: "resume" and the session of the thread's
  // newest run finished within 5 minutes when it ran `config_id`.
  std::pair<SessionStrategy, std::string> should_auto_resume(const ContextPtr& ctx, const Uuid& thread_id,
                                                             const Uuid& config_id);
  // Records a person's input as the newest turn of the thread's chain and
  // starts a new chain (the invoked agents are released).
  std::shared_ptr<A2AChainContext> get_or_create_human_chain_history(const ContextPtr& ctx, const Uuid& thread_id,
                                                                     std::string_view input);

  // The four prompt layers of a run of `config` in the thread; `req` may be
  // null. Layer 1 is the chain history when the request carries one, else
  // the thread's recent messages.
  Result<ContextLayers> build_context_layers(const ContextPtr& ctx, const model::AgentRoleConfig& config,
                                             const SpawnRequest* req, const Uuid& thread_id);
  // The cached context of the thread when younger than kThreadContextTtl,
  // else a fresh load.
  Result<ThreadContextPtr> get_thread_context(const ContextPtr& ctx, const Uuid& thread_id);
  // The thread's agent team: the cached one whatever its age, else loaded;
  // empty when the thread cannot be read.
  std::vector<ConfigPtr> get_allowed_agents_from_workflow(const ContextPtr& ctx, const Uuid& thread_id);

  // A copy of the thread's chain state, for tests.
  std::optional<A2AContext> a2a_context(const Uuid& thread_id) const;

  // One pass of the stale-agent sweep (the timer runs it every 30 s).
  void cleanup_stale_agents();
  // Fails the invocation with `reason`, whatever the run task does later.
  void mark_invocation_failed(const Uuid& invocation_id, std::string_view reason);

  // Stops the sweep, kills every running child, waits for the run threads
  // (their invocations stay "running", for the next start to mark
  // "interrupted"), then writes the buffered blocks. Call before the
  // database closes. Idempotent.
  void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(5));

  // For tests and the benchmark.
  std::size_t running_count() const;
  bool has_running(const Uuid& invocation_id) const;
  std::optional<std::string> cached_session(const Uuid& thread_id, const Uuid& config_id) const;
  void set_cached_session(const Uuid& thread_id, const Uuid& config_id, std::string session_id);
  // Waits for listener deliveries and block writes queued so far.
  void wait_background_idle();
  ContentBlockBuffer& block_buffer() { return buffer_; }
  const platform::ChildLedger* child_ledger() const { return deps_.child_ledger; }

  // The chunk path; public for the benchmark and the debug runs' callers.
  void broadcast_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                       const std::string& agent_id, const std::string& agent_name);
  void broadcast_status(const Uuid& thread_id, const Uuid& invocation_id, std::string_view status,
                        std::string_view role, std::string_view agent_name, std::string_view agent_id,
                        std::string_view input);

 private:
  struct RunArgs;
  // One dispatch at a time per thread, so the busy check and the spawn that
  // follows it cannot interleave with another message to the same thread.
  class ThreadGate {
   public:
    void lock(const Uuid& id) {
      std::unique_lock l(mu_);
      free_.wait(l, [&] { return !busy_.contains(id); });
      busy_.insert(id);
    }
    void unlock(const Uuid& id) {
      std::lock_guard l(mu_);
      busy_.erase(id);
      free_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable free_;
    std::unordered_set<Uuid> busy_;
  };

  std::int64_t now_ms() const;
  void send(const Uuid& thread_id, std::string type, Json payload, std::int64_t timestamp_ms = 0);

  Result<std::pair<ConfigPtr, std::shared_ptr<const model::BaseAgent>>> resolve_config_and_base_agent(
      const ContextPtr& ctx, const SpawnRequest& req);
  Result<std::shared_ptr<AgentAdapter>> get_adapter(const ContextPtr& ctx, const model::AgentRoleConfig& config,
                                                    const model::BaseAgent* base_agent);
  Result<model::AgentInvocation> spawn_locked(const ContextPtr& ctx, SpawnRequest req);

  void execute_agent(const std::shared_ptr<RunArgs>& run);
  void run_body(const std::shared_ptr<RunArgs>& run);
  ExecutionOutcome run_adapter(const std::shared_ptr<RunArgs>& run, AgentAdapter& adapter,
                               const ExecutionRequest& req);
  void finish_interrupted(const std::shared_ptr<RunArgs>& run, const ExecutionOutcome& outcome);
  void finish_completed(const std::shared_ptr<RunArgs>& run, const ExecutionOutcome& outcome,
                        const std::string& output);
  void flush_run_blocks(const Uuid& invocation_id);

  std::optional<model::Message> save_agent_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                   const model::AgentRoleConfig& config, const std::string& text,
                                                   const std::vector<ContentBlockData>& blocks);
  void broadcast_agent_message(const Uuid& thread_id, const model::Message& msg, std::string_view agent_name,
                               std::string_view agent_role);

  void handle_agent_error(const ContextPtr& ctx, const model::AgentInvocation& inv, const Error& err);
  void handle_agent_error_with_context(const ContextPtr& ctx, const model::AgentInvocation& inv, const Error& err,
                                       const ExecutionRequest* req);
  // Writes the run as failed with `output` and announces it with
  // `announced`, unless it was cancelled or finished meanwhile.
  void store_failure(const model::AgentInvocation& inv, const std::string& output, std::string_view announced);
  void kill_child(const std::shared_ptr<AgentProcess>& process, std::mutex& cmd_mu);
  // Starts mark_invocation_failed on the task pool.
  void fail_in_background(const Uuid& invocation_id);

  void start_heartbeat(const std::shared_ptr<RunningAgent>& r, const Uuid& invocation_id,
                       const std::string& tool_name);
  void notify_chunk_listeners(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                              const std::string& agent_id, const std::string& agent_name);
  void hand_block(const RunningAgent& r, const ContentBlockData& block);

  // Prompt assembly and routing.
  Result<ThreadContextPtr> load_thread_context(const ContextPtr& ctx, const Uuid& thread_id);
  void broadcast_full_prompt(const Uuid& thread_id, const Uuid& invocation_id, const std::string& full_prompt);
  // Hands a completed reply to the agents it mentions; without a usable
  // line-start mention, to those signal routing finds.
  void check_routing(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& config,
                     std::string_view output);
  void check_signal_routing(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& config,
                            std::string_view output);
  std::vector<std::string> parse_mentions(std::string_view output);
  std::vector<ConfigPtr> get_routable_team_agents(const ContextPtr& ctx, const Uuid& thread_id);
  std::string project_path_of(const ContextPtr& ctx, const Uuid& thread_id);
  // Marks an agent as invoked in the thread's chain; false when it already
  // was. Check and mark are one step, so two routings of the thread running
  // at once cannot both start the same agent.
  bool claim_invoked_agent(const Uuid& thread_id, const std::string& config_id);
  // Starts one routed run; `chain` is null for signal routing.
  void spawn_routed(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& from,
                    const ConfigPtr& target, const std::string& project_path, int remaining, bool with_chain,
                    std::string_view trigger_log);
  // The chain update of a completed run, and the release of its agent.
  void record_chain_response(const Uuid& thread_id, const model::AgentRoleConfig& config, std::string_view output);
  bool release_invoked_agent(const Uuid& thread_id, const std::string& config_id);

  // The user-message dispatch.
  std::pair<SessionStrategy, std::string> should_use_resume_strategy(const ContextPtr& ctx, const Uuid& thread_id,
                                                                     const Uuid& config_id,
                                                                     const std::vector<std::string>& mentioned);
  void update_previous_question_block(const ContextPtr& ctx, const Uuid& thread_id, std::string_view answer);
  // Clears one stale run of the thread. False when the thread is busy.
  bool clear_stale_run_of_thread(const Uuid& thread_id);
  bool is_stale(RunningAgent& r, Clock::MonoTime now, std::chrono::nanoseconds* inactive, bool* had_tools);

  static std::string session_key(const Uuid& thread_id, const Uuid& config_id);
  void forget_session(const std::string& key);

  ExecutionDeps deps_;
  Clock& clock_;
  const AdapterRegistry& registry_;

  ContentBlockBuffer buffer_;
  SerialExecutor listener_lanes_;

  mutable std::shared_mutex mu_;
  std::unordered_map<Uuid, std::shared_ptr<RunningAgent>> running_agents_;

  mutable std::shared_mutex cs_mu_;
  std::unordered_map<std::string, std::string> cli_sessions_;

  // Chain state per thread (a2aMu).
  mutable std::shared_mutex a2a_mu_;
  std::unordered_map<Uuid, A2AContext> a2a_contexts_;

  // Thread contexts (tcMu); entries are replaced, never changed.
  mutable std::shared_mutex tc_mu_;
  std::unordered_map<Uuid, ThreadContextPtr> thread_contexts_;

  std::shared_mutex listeners_mu_;
  std::vector<std::shared_ptr<const ChunkListener>> chunk_listeners_;

  std::unique_ptr<ThreadGate> dispatch_gate_;

  TimerHandle sweep_;
  std::mutex heartbeats_mu_;
  std::vector<std::shared_ptr<TimerHandle>> heartbeats_;
  // Run threads and failure writes still going, and whether the engine is
  // stopping.
  std::mutex runs_mu_;
  std::condition_variable runs_done_;
  std::size_t live_runs_ = 0;
  std::atomic<bool> stopping_{false};
  std::once_flag shutdown_once_;
};

}  // namespace orbana::agent
