#include "service/a2a/a2a_trigger.h"

#include "base/console.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/time.h"
#include "repo/agent_config_repository.h"
#include "service/a2a/invocation_registry.h"

namespace orbana::a2a {
namespace {

// Whether the configuration is a human role, which is never started.
bool is_human_role(const ContextPtr& ctx, const A2ATriggerDeps& deps, const Uuid& config_id) {
  if (!deps.agent_config_repo) {
    print_line("[A2A] handleHumanRoleTask: missing AgentConfigRepo\n");
    return false;
  }
  auto config = deps.agent_config_repo->find_by_id(ctx, config_id);
  if (!config) {
    print_line("[A2A] handleHumanRoleTask: failed to find role config " + config_id.to_string() + ": " +
               config.error().message() + "\n");
    return false;
  }
  if (config->role != "human") return false;
  print_line("[A2A] handleHumanRoleTask: skipping human role " + config->name +
             " (tasks created via waiting state detection)\n");
  return true;
}

// Calls `fn` with the lower-case id of every target that names an agent,
// in order, until it answers false. Texts that are no UUID are dropped and
// human roles are listed in the result without being passed on.
template <class Fn>
void for_each_agent_target(const ContextPtr& ctx, const A2ATriggerDeps& deps, const A2ATriggerOptions& opts,
                           A2AResult& result, Fn fn) {
  for (const std::string& target : opts.target_roles) {
    auto id = Uuid::parse(target);
    if (!id) continue;
    // One spelling per role, so the checks for a waiting or running role see
    // every request for it.
    std::string role_id = id->to_string();
    if (is_human_role(ctx, deps, *id)) {
      result.enqueued.push_back(std::move(role_id));
      continue;
    }
    if (!fn(std::move(role_id))) return;
  }
}

A2AResult start_directly(const ContextPtr& ctx, const A2ATriggerDeps& deps, const A2ATriggerOptions& opts) {
  A2AResult result;
  result.fallback = true;
  for_each_agent_target(ctx, deps, opts, result, [&](std::string role_id) {
    if (deps.registry && deps.registry->has_active_slot(opts.thread_id, role_id)) return true;
    if (deps.spawn_agent && deps.pool) {
      deps.pool->submit([spawn = deps.spawn_agent, thread = opts.thread_id, role_id, content = opts.content] {
        ignore_error(spawn(background(), thread, role_id, content), "the caller has its answer already");
      });
    }
    result.enqueued.push_back(std::move(role_id));
    return true;
  });
  return result;
}

}  // namespace

A2AResult enqueue_a2a_targets(const ContextPtr& ctx, const A2ATriggerDeps& deps, const A2ATriggerOptions& opts) {
  if (!deps.queue) return start_directly(ctx, deps, opts);

  A2AResult result;
  std::vector<std::string> taken;  // what the queue holds now
  const std::string thread = opts.thread_id.to_string();
  for_each_agent_target(ctx, deps, opts, result, [&](std::string role_id) {
    if (deps.queue->count_agent_entries_for_thread(thread) >= kMaxA2ADepth) return false;
    if (deps.queue->has_queued_agent(thread, role_id)) return true;
    QueueEntry e;
    e.thread_id = opts.thread_id;
    e.user_id = opts.user_id;
    e.content = opts.content;
    e.source = "agent";
    e.target_agents = {role_id};
    e.intent = "execute";
    e.auto_execute = true;
    e.caller_agent_id = opts.caller_role_id;
    // A refused ("full") target is still listed, but not announced: the
    // announcement tells browsers what the queue holds.
    if (deps.queue->enqueue(std::move(e)).outcome != EnqueueOutcome::Full) taken.push_back(role_id);
    result.enqueued.push_back(std::move(role_id));
    return true;
  });

  if (deps.events != nullptr && !taken.empty()) {
    deps.events->queue_updated(events::QueueUpdated{
        .thread_id = opts.thread_id,
        .timestamp_ms = unix_millis(deps.clock->now()),
        .action = events::QueueUpdated::Action::Enqueued,
        .enqueued = std::move(taken),
    });
  }
  return result;
}

}  // namespace orbana::a2a
