/*
 * Opens chain contexts for a person's input and keeps human tasks directly in the repository. Each
 * input yields a new context object; what outlives the call is one counter per thread, guarded by
 * mu_. The task methods hold no state of their own: the repository does, and it is asked by
 * invocation.
 */
#include "service/agent/collaborators_standin.h"

#include "model/enums.h"
#include "service/agent/text.h"

namespace orbana::agent {

std::shared_ptr<A2AChainContext> InputOnlyChainHistory::get_or_create_human_chain_history(const ContextPtr&,
                                                                                          const Uuid& thread_id,
                                                                                          std::string_view input) {
  auto chain = std::make_shared<A2AChainContext>();
  chain->thread_id = thread_id;
  chain->original_message = truncate_head_tail(input, 500);
  chain->session_strategy = std::string(kSessionStrategyNew);
  // Only the counter is shared, so the lock starts here, after the context is filled. A thread
  // seen for the first time starts from 0 through operator[], so its chains are numbered 1, 2, 3.
  std::lock_guard lock(mu_);
  chain->chain_index = ++chain_index_[thread_id];
  return chain;
}

Result<model::HumanTask> RepositoryHumanTasks::create_task_from_waiting(const ContextPtr& ctx, const Uuid& thread_id,
                                                                        const Uuid& invocation_id,
                                                                        const Uuid& agent_config_id,
                                                                        std::string_view agent_name,
                                                                        std::string_view wait_reason) {
  auto existing = repo_.find_by_invocation(ctx, invocation_id);
  // An error is a failed lookup; a success holding nothing means no task yet, and just that case
  // goes on to create one.
  if (!existing) return tl::unexpected(existing.error());
  if (*existing) return **existing;
  model::HumanTask t;
  t.id = Uuid::random();
  t.thread_id = thread_id;
  t.invocation_id = invocation_id;
  t.agent_config_id = agent_config_id;
  t.agent_name = std::string(agent_name);
  t.wait_reason = std::string(wait_reason);
  t.status = std::string(model::human_task_status::kPending);
  t.created_at = clock_.now();
  if (auto s = repo_.create(ctx, t); !s) return tl::unexpected(s.error());
  return t;
}

Status RepositoryHumanTasks::complete_task_from_reply(const ContextPtr& ctx, const Uuid& invocation_id) {
  if (auto s = repo_.complete_by_invocation(ctx, invocation_id); !s) {
    return fail_wrap("failed to complete human task", s.error());
  }
  return {};
}

}  // namespace orbana::agent
