#pragma once
// The /base-agents routes: the command-line back ends agent roles run on,
// their plug-in types, a connection test and the default flag. No answer
// carries a base agent's access token, and nothing here logs a record.
//
// The connection test runs the agent's CLI, which waits on the agent's API
// host up to the probe's time limit while the request holds an HTTP
// worker; so each test takes a slot of the server's OutsideSlots under
// "base-agent-test" first, and past its limits is answered 503
// {"success":false,"message":"too many connection tests in progress"} at
// once.

#include "base/outside_slots.h"
#include "http/router.h"
#include "service/agent/base_agent_service.h"

namespace orbana::api {

class BaseAgentHandler {
 public:
  // `waits` must outlive the handler.
  BaseAgentHandler(agent::BaseAgentService& service, OutsideSlots& waits) : service_(service), waits_(waits) {}

  BaseAgentHandler(const BaseAgentHandler&) = delete;
  BaseAgentHandler& operator=(const BaseAgentHandler&) = delete;

  // Opens /base-agents on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void get_types(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  void update(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);
  void test(http::RequestContext& ctx);
  void set_default(http::RequestContext& ctx);
  void clear_default(http::RequestContext& ctx);

 private:
  // 200 with the full list, or {"message": fallback} when it cannot be read.
  void reply_list_or(http::RequestContext& ctx, std::string_view fallback);

  agent::BaseAgentService& service_;
  OutsideSlots& waits_;
};

}  // namespace orbana::api
