#pragma once
// The execution engine as the rest of the server sees it: every agent run
// goes through it.
//
//   agent::Orchestrator orchestrator(agent::ExecutionDeps{...});  // builds the engine
//   auto inv = orchestrator.spawn_agent(ctx, request);             // returns at once
//
// spawn_agent stores a "pending" invocation and starts the run on a thread
// of its own; the run builds the prompt, gets a fresh adapter from the
// plug-in registry, streams the tool's chunks (content blocks, real-time
// events, questions, the tool heartbeat, chunk listeners) and ends the
// invocation "completed", "interrupted" or "failed", or leaves it
// "cancelled". A sweep every 30 s fails runs inactive for more than 600 s
// (1200 s with a tool call in progress). A completed run's reply is routed:
// the agents it mentions start next (routing between agents).
//
// Events leave through the EngineEvents port (engine_events.h). A
// "cancelled" invocation stays cancelled: every later status write is
// conditional on the stored status (see InvocationWriter).
//
// The implementation is ExecutionService (execution_service.h); its
// threading model is written there. What the pages and the WebSocket
// handler read of the runs is RunQueries (run_queries.h).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fault_points.h"
#include "base/uuid.h"
#include "model/invocation.h"
#include "service/agent/adapter.h"
#include "service/agent/spawn_request.h"

namespace orbana {
class TaskPool;
class TimerService;
}  // namespace orbana
namespace orbana::log {
class Logger;
}
namespace orbana::platform {
class ChildLedger;
}
namespace orbana::repo {
class AgentInvocationRepository;
class BaseAgentRepository;
class ContentBlockRepository;
class MessageRepository;
class ProjectRepository;
class ThreadRepository;
class WorkflowTemplateRepository;
}  // namespace orbana::repo

namespace orbana::agent {

class AdapterRegistry;
class ConfigService;
class EngineEvents;
class GovernanceDigest;
class HumanTaskService;
class InvocationWriter;
class MentionParser;
class SessionRecorder;

// Inactivity limit of a run; twice this while a tool call is in progress.
inline constexpr std::chrono::seconds kAgentExecutionTimeout{600};
inline constexpr std::chrono::seconds kSweepPeriod{30};
inline constexpr std::chrono::seconds kToolHeartbeatInterval{30};
// How long a tool that refused to wait for a question may go on before its
// run is stopped without the tool's closing figures.
inline constexpr std::chrono::seconds kRefusedQuestionGrace{15};
inline constexpr std::string_view kInactiveReason = "agent inactive for timeout, no output activity";

// Receives every chunk of every regular run: (thread id, invocation id,
// chunk, agent id, agent name).
using ChunkListener =
    std::function<void(const Uuid&, const Uuid&, const Chunk&, const std::string&, const std::string&)>;

// What the engine works with. Everything the server builds is passed in;
// the pointers must outlive the engine.
struct ExecutionDeps {
  const repo::AgentInvocationRepository* invocation_repo = nullptr;  // required
  const repo::ThreadRepository* thread_repo = nullptr;               // required
  const repo::MessageRepository* msg_repo = nullptr;  // null: no history layer, no reply message
  ConfigService* config_svc = nullptr;                // required
  const repo::BaseAgentRepository* base_agent_repo = nullptr;  // null: no base agent lookups
  const repo::WorkflowTemplateRepository* workflow_repo = nullptr;  // null: no agent teams
  const repo::ProjectRepository* project_repo = nullptr;            // null: no projects
  EngineEvents* events = nullptr;                  // null: nothing is announced
  std::shared_ptr<AgentAdapter> default_adapter;  // used when no base agent gives one; the server gives none
  MentionParser* mention_parser = nullptr;        // null: no mentions, no routing
  const repo::ContentBlockRepository* content_block_repo = nullptr;  // null: blocks are not written
  HumanTaskService* human_task_svc = nullptr;
  bool human_task_enabled = false;

  // Required: the session log, where the runs, dispatch, routing, prompts
  // and debug runs write.
  std::shared_ptr<log::Logger> logger;
  const InvocationWriter* invocation_writer = nullptr;  // required: the conditional status writes
  const AdapterRegistry* registry = nullptr;            // required: where adapters are found
  const GovernanceDigest* governance_digest = nullptr;  // required: the rules every system layer carries
  // Records the CLI sessions of finished runs for the session chain; null
  // records nothing.
  SessionRecorder* session_recorder = nullptr;

  // Time, short tasks (listener calls, block writes) and periodic work.
  Clock* clock = &Clock::system();
  TaskPool* pool = nullptr;        // required
  TimerService* timer = nullptr;   // required
  // How long a run's ending is retried while the store refuses it; past
  // it the run is failed.
  std::chrono::nanoseconds ending_retry_bound = std::chrono::minutes(10);

  // Records the tools' process groups while they run, so the next start can
  // kill what a killed server left behind; null records nothing.
  const platform::ChildLedger* child_ledger = nullptr;

  // Test pauses; null has none. "run.start" holds a stored, announced run
  // before it is marked running, until the run is cancelled.
  const FaultPoints* faults = nullptr;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Stores a "pending" invocation, registers it, announces "started" and
  // starts its run. Returns at once with the stored record.
  virtual Result<model::AgentInvocation> spawn_agent(const ContextPtr& ctx, SpawnRequest req) = 0;
  // The dispatch of a message typed in the browser: picks the agent and
  // the session strategy and spawns, unless another run of the thread is
  // active (then nothing starts and no error is returned). The busy check
  // and the spawn are one step per thread.
  virtual Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                              std::string_view message) = 0;
  // Stops a run on a user's request; success also when it had finished.
  virtual Status cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) = 0;
  // Hands a user's answer to the run waiting on that question. NotFound
  // when no run of the thread waits on that tool call id.
  virtual Status submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id,
                                        std::string_view answer) = 0;
  // Called for every chunk of every later run, on the task pool, in each
  // run's order. Listeners are never removed.
  virtual void add_chunk_listener(ChunkListener listener) = 0;

  // Records a person's input as the newest turn of the thread's chain and
  // starts a new chain (the invoked agents are released).
  virtual std::shared_ptr<A2AChainContext> get_or_create_human_chain_history(const ContextPtr& ctx,
                                                                             const Uuid& thread_id,
                                                                             std::string_view input) = 0;

  // Stops the sweep, kills every running child, waits for the run threads
  // (their invocations stay "running", for the next start to mark
  // "interrupted"), then writes the buffered blocks. Call before the
  // database closes. Idempotent.
  virtual void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(5)) = 0;
};

}  // namespace orbana::agent
