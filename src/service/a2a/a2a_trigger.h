#pragma once
// Turns an agent's hand-off (the roles its callback post names) into queue
// entries, or into direct starts when there is no queue. Cats whose agent
// role is "human" are never started: a person's work is asked for through
// human tasks instead.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/uuid.h"
#include "service/a2a/invocation_queue.h"
#include "service/a2a/queue_processor.h"
#include "events/service_events.h"

namespace orbana {
class TaskPool;
}

namespace orbana::repo {
class AgentConfigRepository;
}

namespace orbana::agent {
class HumanTaskService;
}  // namespace orbana::agent

namespace orbana::a2a {

class InvocationRegistry;

// Once a thread holds this many agent-sourced entries, no more are queued.
inline constexpr std::size_t kMaxA2ADepth = 10;

struct A2ATriggerDeps {
  const InvocationRegistry* registry = nullptr;
  SpawnAgentFn spawn_agent;  // the engine's spawn; used only without a queue
  events::ServiceEvents* events = nullptr;  // null: nothing is announced
  InvocationQueue* queue = nullptr;  // null: targets start directly
  agent::HumanTaskService* human_task_svc = nullptr;  // carried along, not used here
  const repo::AgentConfigRepository* agent_config_repo = nullptr;
  TaskPool* pool = nullptr;  // runs the direct starts
  const Clock* clock = &Clock::system();  // the announcement's time
};

struct A2ATriggerOptions {
  std::vector<std::string> target_roles;  // agent role configuration id texts
  std::string content;
  std::string user_id;
  Uuid thread_id;
  std::string caller_role_id;
  std::optional<Uuid> parent_invocation_id;
};

struct A2AResult {
  // The targets handled: queued (whatever the queue answered), or started
  // directly, or skipped for being human roles. Ids in lower-case text.
  std::vector<std::string> enqueued;
  bool fallback = false;  // no queue: started directly
};

// Queues one entry per target, in order: a text that is no UUID is dropped;
// a human role is listed but not queued; at kMaxA2ADepth agent entries in
// the thread this and every later target is dropped; a role already waiting
// in the thread is skipped. A "queue_updated" event lists the targets that
// the queue took (enqueued or merged).
A2AResult enqueue_a2a_targets(const ContextPtr& ctx, const A2ATriggerDeps& deps, const A2ATriggerOptions& opts);

}  // namespace orbana::a2a
