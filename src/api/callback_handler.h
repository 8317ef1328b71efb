#pragma once
// The /callbacks routes, called by agent processes rather than browsers: an
// agent posts into its thread (possibly handing work to other agents), asks
// for the messages that mention it, and reads its thread's recent messages.
// Every call names its invocation and presents that invocation's callback
// token; the invocation registry must know both, and a caller reaches only
// its own invocation's thread. Tokens are never logged or echoed.

#include "http/router.h"

namespace orbana::message {
class Service;
}

namespace orbana::a2a {
class AgentPostService;
class InvocationRegistry;
}  // namespace orbana::a2a

namespace orbana::api {

struct CallbackDeps {
  const a2a::InvocationRegistry* registry = nullptr;  // required
  const message::Service* messages = nullptr;         // required
  a2a::AgentPostService* posts = nullptr;             // required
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
