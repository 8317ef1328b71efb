#pragma once
// The execution engine's implementation (the public face is engine.h).
//
// Parts, one file each:
//  - runs (execution_service.cpp): spawn, the run thread, its endings,
//    cancel, the stale sweep and shutdown, over the run table
//    (run_table.h) of per-run state (run.h);
//  - the chunk path (chunk_stream.cpp): a chunk updates its run's blocks
//    under that run's lock only, then leaves as an event and goes to the
//    chunk listeners;
//  - dispatch (dispatch.cpp): which agent answers a user's message and
//    whether it resumes its CLI session;
//  - routing (routing.cpp): a completed reply starts the agents it mentions;
//  - prompts (prompt.cpp): the context layers of a run and the per-thread
//    context (thread, project, agent team) they are built from;
//  - queries (queries.cpp): what the pages and the WebSocket handler read.
//
// Threading: each run has its own thread from spawn to its last event.
// Locks, each held briefly and never across a database call or an event:
// the run table's lock (run_table.h), taken before a run's own lock; the
// CLI session cache, the chain states and the thread-context cache, each
// taken alone. Listener calls and block writes go to the task pool, in each
// run's order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "base/timer.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/agent_role_config.h"
#include "model/base_agent.h"
#include "model/invocation.h"
#include "model/message.h"
#include "model/project.h"
#include "model/thread.h"
#include "model/workflow_template.h"
#include "repo/base_agent_repository.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/agent/adapter.h"
#include "service/agent/chain_history.h"
#include "service/agent/collaborators.h"
#include "service/agent/config_service.h"
#include "service/agent/content_block.h"
#include "service/agent/content_block_buffer.h"
#include "service/agent/engine.h"
#include "service/agent/engine_events.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/registry.h"
#include "service/agent/run.h"
#include "service/agent/run_table.h"
#include "service/agent/spawn_request.h"

namespace orbana::agent {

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

  // The template the team comes from: the project's wins over the one the
  // thread names itself.
  std::optional<Uuid> template_id() const {
    return project && project->workflow_template_id ? project->workflow_template_id : thread.workflow_template_id;
  }
};
using ThreadContextPtr = std::shared_ptr<const ThreadContext>;

inline constexpr std::chrono::seconds kThreadContextTtl{300};
// Messages read for the conversation layer, and how many of them it shows.
inline constexpr std::int64_t kHistoryMessagesRead = 100;
inline constexpr std::size_t kHistoryMessagesShown = 50;

// The system layer: identity, the role's own prompt, the governance digest
// and the agents this role hands work to.
std::string build_dynamic_system_prompt_from_context(const ThreadContext& tc, const model::AgentRoleConfig& config,
                                                     const GovernanceDigest& digest);
// How the system layer names a downstream agent role.
std::string generate_trigger_hint(const model::AgentRoleConfig& target);
// The input of a routed run: the collaboration rules and who sent it; empty
// without a routing agent.
std::string build_a2a_input(const A2AContext& state);

class ExecutionService final : public Engine {
 public:
  // Starts the stale-agent sweep.
  explicit ExecutionService(ExecutionDeps deps);
  // Calls shutdown() and waits for the background failure writes.
  ~ExecutionService() override;

  ExecutionService(const ExecutionService&) = delete;
  ExecutionService& operator=(const ExecutionService&) = delete;

  // Engine.
  Result<model::AgentInvocation> spawn_agent(const ContextPtr& ctx, SpawnRequest req) override;
  Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message) override;
  Status cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) override;
  Status submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id, std::string_view answer) override;
  void add_chunk_listener(ChunkListener listener) override;
  std::vector<RunningAgentState> get_running_agents_for_thread(const Uuid& thread_id) override;
  Result<std::vector<RunningAgentInfo>> get_all_running_agents(const ContextPtr& ctx) override;
  std::shared_ptr<A2AChainContext> get_or_create_human_chain_history(const ContextPtr& ctx, const Uuid& thread_id,
                                                                     std::string_view input) override;
  void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(5)) override;

  // ws::InvocationRecoverer.
  std::vector<ws::InvocationRecoveryData> get_running_invocations_with_content_blocks(const ContextPtr& ctx,
                                                                                     const Uuid& thread_id) override;
  std::vector<ws::InvocationRecoveryData> get_recently_completed_invocations(const ContextPtr& ctx,
                                                                             const Uuid& thread_id,
                                                                             int minutes) override;

  // The session resume rule: "resume" and the session of the thread's
  // newest run finished within 5 minutes when it ran `config_id`.
  std::pair<SessionStrategy, std::string> should_auto_resume(const ContextPtr& ctx, const Uuid& thread_id,
                                                             const Uuid& config_id);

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

  // For tests and the benchmark.
  std::size_t running_count() const { return runs_.size(); }
  bool has_running(const Uuid& invocation_id) const { return runs_.contains(invocation_id); }
  std::optional<std::string> cached_session(const Uuid& thread_id, const Uuid& config_id) const;
  void set_cached_session(const Uuid& thread_id, const Uuid& config_id, std::string session_id);
  // Waits for listener deliveries and block writes queued so far.
  void wait_background_idle();
  ContentBlockBuffer& block_buffer() { return buffer_; }
  const platform::ChildLedger* child_ledger() const { return deps_.child_ledger; }

  // The chunk path of the run with this id, as its own stream uses it; a
  // chunk of a run not in the table is only announced. Public for the
  // benchmark.
  void broadcast_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                       const std::string& agent_id, const std::string& agent_name);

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
  // What a chunk did to its run that must happen after the run's lock is
  // released, before the chunk's own event.
  struct ChunkEffects;

  std::int64_t now_ms() const;

  // ---- runs
  Result<std::pair<ConfigPtr, std::shared_ptr<const model::BaseAgent>>> resolve_config_and_base_agent(
      const ContextPtr& ctx, const SpawnRequest& req);
  Result<std::shared_ptr<AgentAdapter>> get_adapter(const ContextPtr& ctx, const model::AgentRoleConfig& config,
                                                    const model::BaseAgent* base_agent);
  // `strategy_decided`: the caller already applied the resume rule.
  Result<model::AgentInvocation> spawn_locked(const ContextPtr& ctx, SpawnRequest req, bool strategy_decided);
  void execute_agent(const std::shared_ptr<RunArgs>& run);
  void run_body(const std::shared_ptr<RunArgs>& run);
  ExecutionOutcome run_adapter(const std::shared_ptr<RunArgs>& run, AgentAdapter& adapter,
                               const ExecutionRequest& req);
  void finish_interrupted(const std::shared_ptr<RunArgs>& run, const ExecutionOutcome& outcome);
  void finish_completed(const std::shared_ptr<RunArgs>& run, const ExecutionOutcome& outcome,
                        const std::string& output);
  // The run's blocks while it is in the table; none once it left.
  std::vector<ContentBlockData> blocks_of(Run& run);
  std::optional<model::Message> save_agent_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                   const model::AgentRoleConfig& config, const std::string& text,
                                                   const std::vector<ContentBlockData>& blocks);
  void broadcast_agent_message(const Uuid& thread_id, const model::Message& msg, std::string_view agent_name,
                               std::string_view agent_role);
  void broadcast_status(const Uuid& thread_id, const Uuid& invocation_id, RunStatus status, std::string_view role,
                        std::string_view agent_name, std::string_view agent_id, std::string_view detail);
  void handle_agent_error(const model::AgentInvocation& inv, const Error& err);
  void handle_agent_error_with_context(const model::AgentInvocation& inv, const Error& err,
                                       const ExecutionRequest* req);
  // Writes the run as failed with `output` and announces it with
  // `announced`, unless it was cancelled or finished meanwhile.
  void store_failure(const model::AgentInvocation& inv, const std::string& output, std::string_view announced);
  // Starts mark_invocation_failed on the task pool.
  void fail_in_background(const Uuid& invocation_id);
  // Stops a run taken out of the table by a sweep: heartbeat, context.
  static void stop_swept(Run& run);

  // ---- the chunk path
  void on_chunk(Run& run, const Chunk& chunk, ChunkKind kind, const std::string& agent_id,
                const std::string& agent_name);
  void apply_chunk(Run& run, const Chunk& chunk, ChunkKind kind, ChunkEffects& effects);
  void track_tools(const RunPtr& run, const Chunk& chunk, ChunkKind kind);
  void announce_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk, ChunkKind kind,
                      const std::string& agent_id, const std::string& agent_name);
  void start_heartbeat(Run::State& state, const RunPtr& run, const std::string& tool_name);
  void notify_chunk_listeners(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                              const std::string& agent_id, const std::string& agent_name);
  // After a regular run's thread is done with it: a "status" chunk to the
  // chunk listeners only, "completed", "failed" or "stopped" (cancelled or
  // interrupted) by the stored final status.
  void tell_listeners_run_ended(const RunArgs& run);
  void hand_block(const Run& run, const ContentBlockData& block);

  // ---- prompts
  // Reads the thread's context and caches it. `thread_error` prefixes the
  // error of a failed thread read.
  Result<ThreadContextPtr> load_thread_context(const ContextPtr& ctx, const Uuid& thread_id,
                                               std::string_view thread_error);
  void broadcast_full_prompt(const Uuid& thread_id, const Uuid& invocation_id, const std::string& full_prompt);

  // ---- routing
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
  // Starts one routed run; `with_chain` false for signal routing.
  void spawn_routed(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& from,
                    const ConfigPtr& target, const std::string& project_path, int remaining, bool with_chain,
                    std::string_view trigger_log);
  // The chain update of a completed run, and the release of its agent.
  void record_chain_response(const Uuid& thread_id, const model::AgentRoleConfig& config, std::string_view output);
  bool release_invoked_agent(const Uuid& thread_id, const std::string& config_id);

  // ---- dispatch
  std::pair<SessionStrategy, std::string> should_use_resume_strategy(const ContextPtr& ctx, const Uuid& thread_id,
                                                                     const Uuid& config_id,
                                                                     const std::vector<std::string>& mentioned);
  void update_previous_question_block(const ContextPtr& ctx, const Uuid& thread_id, std::string_view answer);
  // Clears one stale run of the thread. False when the thread is busy.
  bool clear_stale_run_of_thread(const Uuid& thread_id);
  // The entry agent of a team: the first of `ids` no transition leads to,
  // else the first.
  std::string entry_agent_of(const std::vector<std::string>& ids,
                             const std::vector<model::Transition>& transitions) const;

  // ---- CLI sessions
  static std::string session_key(const Uuid& thread_id, const Uuid& config_id);
  void forget_session(const std::string& key);

  ExecutionDeps deps_;
  log::Logger& log_;
  Clock& clock_;
  const AdapterRegistry& registry_;

  ContentBlockBuffer buffer_;
  SerialExecutor listener_lanes_;
  RunTable runs_;

  // CLI sessions by "<thread id>:<config id>".
  mutable std::shared_mutex sessions_mu_;
  std::unordered_map<std::string, std::string> cli_sessions_;

  // The chain state of each thread.
  mutable std::shared_mutex chains_mu_;
  std::unordered_map<Uuid, A2AContext> a2a_contexts_;

  // Thread contexts; entries are replaced, never changed.
  mutable std::shared_mutex contexts_mu_;
  std::unordered_map<Uuid, ThreadContextPtr> thread_contexts_;

  std::shared_mutex listeners_mu_;
  std::vector<std::shared_ptr<const ChunkListener>> chunk_listeners_;

  ThreadGate dispatch_gate_;

  TimerHandle sweep_;
  // Every heartbeat started, so shutdown can stop those still ticking.
  std::mutex heartbeats_mu_;
  std::vector<std::shared_ptr<TimerHandle>> heartbeats_;
  std::atomic<bool> stopping_{false};
  std::once_flag shutdown_once_;
};

}  // namespace orbana::agent
