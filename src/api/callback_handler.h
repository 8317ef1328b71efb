#pragma once
// The /callbacks routes, called by agent processes rather than browsers: an
// agent posts into its thread (possibly handing work to other agents), asks
// for the messages that mention it, and reads its thread's recent messages.
// Every call names its invocation and presents that invocation's callback
// token; the invocation registry must know both, and a caller reaches only
// its own invocation's thread. Tokens are never logged or echoed.

#include "base/clock.h"
#include "http/router.h"
#include "service/a2a/queue_processor.h"
#include "events/service_events.h"

namespace orbana {
class TaskPool;
}

namespace orbana::repo {
class AgentConfigRepository;
}  // namespace orbana::repo

namespace orbana::message {
class Service;
}

namespace orbana::agent {
class HumanTaskService;
class MentionParser;
}  // namespace orbana::agent

namespace orbana::a2a {
class InvocationRegistry;
}

namespace orbana::api {

struct CallbackDeps {
  const a2a::InvocationRegistry* registry = nullptr;  // required
  const message::Service* messages = nullptr;         // required
  events::ServiceEvents* events = nullptr;                // for the queue; null: nothing is announced
  a2a::SpawnAgentFn spawn_agent;                      // the orchestrator; unset: no hand-off
  a2a::InvocationQueue* queue = nullptr;              // null: targets start directly
  a2a::QueueProcessor* queue_processor = nullptr;
  agent::MentionParser* mention_parser = nullptr;
  agent::HumanTaskService* human_task_svc = nullptr;
  const repo::AgentConfigRepository* agent_config_repo = nullptr;
  TaskPool* pool = nullptr;  // runs the hand-offs after the reply; required
  const Clock* clock = &Clock::system();
};

class CallbackHandler {
 public:
  explicit CallbackHandler(CallbackDeps deps) : deps_(std::move(deps)) {}

  CallbackHandler(const CallbackHandler&) = delete;
  CallbackHandler& operator=(const CallbackHandler&) = delete;

  // Opens /callbacks on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void post_message(http::RequestContext& ctx);
  void pending_mentions(http::RequestContext& ctx);
  void thread_context(http::RequestContext& ctx);

 private:
  CallbackDeps deps_;
};

}  // namespace orbana::api
