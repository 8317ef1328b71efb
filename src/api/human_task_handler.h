#pragma once
// The /human-tasks routes: what agents wait on a person for, listed,
// counted, completed and cancelled.

#include "http/router.h"
#include "service/humantask/service.h"

namespace orbana::api {

class HumanTaskHandler {
 public:
  explicit HumanTaskHandler(humantask::Service& svc) : svc_(svc) {}

  HumanTaskHandler(const HumanTaskHandler&) = delete;
  HumanTaskHandler& operator=(const HumanTaskHandler&) = delete;

  // Opens /human-tasks on the /api/v1 group. The handler must outlive the
  // router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void get_stats(http::RequestContext& ctx);
  void complete_by_invocation(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  void complete(http::RequestContext& ctx);
  void cancel(http::RequestContext& ctx);

 private:
  humantask::Service& svc_;
};

}  // namespace orbana::api
