#pragma once
// The one object through which the rest of the server reaches the execution
// engine: the message service's and the IM bridge's agent spawner, the
// engine behind the invocation routes, and the owner of what the pages and
// the WebSocket handler read of the runs (run_queries()).
//
// It also runs debug runs: one agent role tried on its own in a debug
// thread (debug_thread_manager.h). A debug run goes straight to the role's
// base agent with the system prompt as its only context and streams to the
// debug thread's browsers; it writes nothing to the database, never enters
// the running-agent table, passes no chunk to the chunk listeners, routes
// no mentions and handles no questions. It ends when the tool ends, when
// its debug thread expires, or at shut-down.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/invocation.h"
#include "service/agent/debug_thread_manager.h"
#include "service/agent/engine.h"
#include "service/agent/run_queries.h"

namespace orbana::platform {
class ChildLedger;
}

namespace orbana::agent {

class ExecutionService;

class Orchestrator final {
 public:
  // Builds the execution engine, which starts the stale-agent sweep.
  explicit Orchestrator(ExecutionDeps deps);
  // Calls shutdown().
  ~Orchestrator();

  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Set once by the server right after construction, before requests
  // arrive. The manager must outlive shutdown().
  void set_debug_thread_manager(DebugThreadManager* manager) {
    debug_threads_.store(manager, std::memory_order_release);
  }

  // Starts a debug run in the request's debug thread (its thread id, config
  // id, role, requires-human flag, input and project path are read) and
  // returns at once with the in-memory invocation; the run goes on in the
  // background. The lookups run under `ctx`, the run does not.
  Result<model::AgentInvocation> spawn_debug_agent(const ContextPtr& ctx, const SpawnRequest& req);
  // A further message in a debug thread, sent to the role that answered
  // last, in the thread's stored project folder.
  Status continue_debug_agent(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message);

  Engine& get_execution_service();
  // The running agents and the runs a page redraws; lives as long as the
  // orchestrator.
  RunQueries& run_queries();

  // A person's request (input, no chain history, no triggering invocation)
  // first gets the thread's human chain history.
  Result<model::AgentInvocation> spawn_agent(const ContextPtr& ctx, SpawnRequest req);
  Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message);
  Status submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id, std::string_view answer);
  Status cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id);
  // Newest first; the repository's error as it is.
  Result<std::vector<model::AgentInvocation>> get_invocations_by_thread(const ContextPtr& ctx, const Uuid& thread_id);
  Result<model::AgentInvocation> get_invocation_status(const ContextPtr& ctx, const Uuid& invocation_id);

  // Stops the debug-thread manager (which cancels every debug run), waits
  // for the debug runs, then kills the engine's running children and writes
  // the buffered blocks. Call before the database closes. Idempotent.
  void shutdown();

 private:
  struct DebugRun;
  void execute_debug_agent(const std::shared_ptr<DebugRun>& run);
  void run_debug(DebugRun& run);

  const repo::AgentInvocationRepository* invocation_repo_;
  ConfigService* config_svc_;
  const repo::BaseAgentRepository* base_agent_repo_;
  const AdapterRegistry& registry_;
  log::Logger& log_;
  Clock& clock_;
  std::unique_ptr<ExecutionService> exec_;
  const platform::ChildLedger* child_ledger_;

  std::atomic<DebugThreadManager*> debug_threads_{nullptr};
  std::atomic<bool> stopping_{false};
  // The debug runs' threads; none starts once stopping. Last: destroyed
  // first, so no debug run outlives what it uses.
  OwnedThreads debug_threads_run_;
};

}  // namespace orbana::agent
