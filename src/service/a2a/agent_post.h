#pragma once
// An agent's post into its own thread through its callback: the roles it
// addresses are its line-start @mentions followed by the roles it names,
// the message is stored (and announced) through the message service with
// them, and they are handed the work after the caller has its answer:
// queued (or started directly without a queue), then whatever can start
// now is started.
//
// Each step prints a "[Callback] ..." line, for an operator watching the
// server's output follow a hand-off.
//
// Thread safety: post may be called from many threads at once. The
// hand-offs run on `pool`, which must be drained before the service goes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "events/service_events.h"
#include "model/message.h"
#include "service/a2a/invocation_registry.h"
#include "service/a2a/queue_processor.h"

namespace orbana {
class TaskPool;
}

namespace orbana::repo {
class AgentConfigRepository;
}

namespace orbana::message {
class Service;
}

namespace orbana::agent {
class HumanTaskService;
class MentionParser;
}  // namespace orbana::agent

namespace orbana::a2a {

class InvocationQueue;

struct AgentPostDeps {
  const message::Service* messages = nullptr;         // required
  const InvocationRegistry* registry = nullptr;       // required
  events::ServiceEvents* events = nullptr;            // for the queue; null: nothing is announced
  SpawnAgentFn spawn_agent;                           // the engine's spawn; unset: no hand-off
  InvocationQueue* queue = nullptr;                   // null: targets start directly
  QueueProcessor* queue_processor = nullptr;          // null: queued targets wait
  agent::MentionParser* mention_parser = nullptr;     // null: only the named roles
  agent::HumanTaskService* human_task_svc = nullptr;
  const repo::AgentConfigRepository* agent_config_repo = nullptr;
  TaskPool* pool = nullptr;  // runs the hand-offs; required
  const Clock* clock = &Clock::system();
};

// What an agent posts: the caller is the invocation its callback token
// proved, the thread that invocation's own.
struct AgentPost {
  Uuid thread_id{};
  InvocationRecord caller{};
  std::string content{};
  std::vector<std::string> target_roles{};  // agent role configuration id texts
  std::optional<Uuid> reply_to{};
};

class AgentPostService {
 public:
  explicit AgentPostService(AgentPostDeps deps) : deps_(std::move(deps)) {}

  AgentPostService(const AgentPostService&) = delete;
  AgentPostService& operator=(const AgentPostService&) = delete;

  // Stores the post with the roles it addresses (parsed mentions first,
  // then the named roles, each once; a parser failure leaves only the
  // named ones) and returns the stored message; the message service's
  // error unchanged, with nothing handed on. When roles are addressed and
  // a spawner is set, the hand-off runs on the pool with a context of its
  // own, so it outlives the caller's request.
  Result<model::Message> post(const ContextPtr& ctx, AgentPost post);

 private:
  std::vector<std::string> addressed_roles(const ContextPtr& ctx, const AgentPost& post) const;
  void hand_off(const ContextPtr& ctx, const AgentPost& post, const std::vector<std::string>& roles) const;

  const AgentPostDeps deps_;
};

}  // namespace orbana::a2a
