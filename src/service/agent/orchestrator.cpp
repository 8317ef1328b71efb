/*
 * Carries requests about agent runs to the execution engine it owns, and reads stored invocations
 * straight from their repository. The one request it changes is a person's spawn, which first gets
 * the thread's chain history. Shut-down ends the debug runs before the engine, and the destructor
 * repeats it for an owner that did not call it.
 */
#include "service/agent/orchestrator.h"

#include "repo/invocation_repository.h"
#include "service/agent/execution_service.h"

namespace orbana::agent {

// The registry, logger and clock are dereferenced here and kept as references, so they must not be
// null and must outlive this object.
Orchestrator::Orchestrator(ExecutionDeps deps)
    : invocation_repo_(deps.invocation_repo),
      config_svc_(deps.config_svc),
      base_agent_repo_(deps.base_agent_repo),
      registry_(*deps.registry),
      log_(*deps.logger),
      clock_(*deps.clock),
      exec_(std::make_unique<ExecutionService>(deps)),
      child_ledger_(deps.child_ledger) {}

Orchestrator::~Orchestrator() { shutdown(); }

void Orchestrator::shutdown() {
  stopping_ = true;
  debug_threads_run_.close();
  // Stopping the manager cancels every registered debug run; a run that
  // registers later is cancelled at once.
  if (DebugThreadManager* m = debug_threads_.load(std::memory_order_acquire)) m->stop();
  // The run threads use this object: it cannot go before they do.
  debug_threads_run_.join_all();
  exec_->shutdown();
}

Result<model::AgentInvocation> Orchestrator::spawn_agent(const ContextPtr& ctx, SpawnRequest req) {
  // A request triggered by another run, or one that brings its own history, goes on untouched.
  if (!req.chain_history && !req.input.empty() && req.triggered_by.is_nil()) {
    req.chain_history = exec_->get_or_create_human_chain_history(ctx, req.thread_id, req.input);
  }
  return exec_->spawn_agent(ctx, std::move(req));
}

Engine& Orchestrator::get_execution_service() { return *exec_; }

RunQueries& Orchestrator::run_queries() { return exec_->queries(); }

Status Orchestrator::spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                  std::string_view message) {
  return exec_->spawn_agent_for_user_message(ctx, thread_id, message);
}

Status Orchestrator::submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id,
                                            std::string_view answer) {
  return exec_->submit_question_answer(thread_id, tool_call_id, answer);
}

Status Orchestrator::cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) {
  return exec_->cancel_agent(ctx, invocation_id);
}

Result<std::vector<model::AgentInvocation>> Orchestrator::get_invocations_by_thread(const ContextPtr& ctx,
                                                                                   const Uuid& thread_id) {
  return invocation_repo_->find_by_thread_id(ctx, thread_id);
}

Result<model::AgentInvocation> Orchestrator::get_invocation_status(const ContextPtr& ctx, const Uuid& invocation_id) {
  return invocation_repo_->find_by_id(ctx, invocation_id);
}

}  // namespace orbana::agent
