#pragma once
// The one object through which the rest of the server reaches the execution
// engine: the message service's and the IM bridge's agent spawner, the
// engine behind the invocation routes, and the WebSocket handler's source
// of live run state.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "service/agent/execution_service.h"
#include "ws/handler.h"

namespace orbana::agent {

class Orchestrator final : public ws::RunningAgentsGetter, public ws::InvocationRecoverer {
 public:
  // Builds the execution service, which starts the stale-agent sweep.
  explicit Orchestrator(ExecutionDeps deps);

  ExecutionService& get_execution_service() { return *exec_; }

  // A person's request (input, no chain history, no triggering invocation)
  // first gets the thread's human chain history.
  Result<model::AgentInvocation> spawn_agent(const ContextPtr& ctx, SpawnRequest req);
  Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message) {
    return exec_->spawn_agent_for_user_message(ctx, thread_id, message);
  }
  Status submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id, std::string_view answer) {
    return exec_->submit_question_answer(thread_id, tool_call_id, answer);
  }
  Status cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) {
    return exec_->cancel_agent(ctx, invocation_id);
  }
  // Newest first; the repository's error as it is.
  Result<std::vector<model::AgentInvocation>> get_invocations_by_thread(const ContextPtr& ctx, const Uuid& thread_id);
  Result<model::AgentInvocation> get_invocation_status(const ContextPtr& ctx, const Uuid& invocation_id);

  // ws::RunningAgentsGetter: the thread's running agents as a JSON array,
  // JSON null when none runs.
  std::optional<Json> get_running_agents_for_thread(const Uuid& thread_id) override;
  // ws::InvocationRecoverer.
  std::vector<ws::InvocationRecoveryData> get_recently_completed_invocations(const ContextPtr& ctx,
                                                                             const Uuid& thread_id,
                                                                             int minutes) override {
    return exec_->get_recently_completed_invocations(ctx, thread_id, minutes);
  }
  std::vector<ws::InvocationRecoveryData> get_running_invocations_with_content_blocks(const ContextPtr& ctx,
                                                                                      const Uuid& thread_id) override {
    return exec_->get_running_invocations_with_content_blocks(ctx, thread_id);
  }

  // Kills the running children and writes the buffered blocks; call before
  // the database closes.
  void shutdown() { exec_->shutdown(); }

 private:
  const repo::AgentInvocationRepository* invocation_repo_;
  std::unique_ptr<ExecutionService> exec_;
};

}  // namespace orbana::agent
