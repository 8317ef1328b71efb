#pragma once
// The /workflows routes: the workflow templates (teams of agent roles) and
// the one default among them.

#include "http/router.h"
#include "service/workflow/service.h"

namespace orbana::api {

class WorkflowHandler {
 public:
  explicit WorkflowHandler(const workflow::Service& service) : service_(service) {}

  WorkflowHandler(const WorkflowHandler&) = delete;
  WorkflowHandler& operator=(const WorkflowHandler&) = delete;

  // Opens /workflows on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  void update(http::RequestContext& ctx);
  void set_default(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);

 private:
  const workflow::Service& service_;
};

}  // namespace orbana::api
