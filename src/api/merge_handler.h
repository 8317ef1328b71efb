#pragma once
// The merge routes of a thread: the merge gate's decision, and the approve
// and hand-over answers, which only echo a status.

#include "http/router.h"
#include "service/merge/gatekeeper.h"

namespace orbana::api {

class MergeHandler {
 public:
  explicit MergeHandler(const merge::Gatekeeper& gatekeeper) : gatekeeper_(gatekeeper) {}

  MergeHandler(const MergeHandler&) = delete;
  MergeHandler& operator=(const MergeHandler&) = delete;

  // Adds /threads/:id/merge/{check,approve,handover} on the /api/v1 group.
  // The handler must outlive the router.
  void register_routes(http::RouteGroup& api);

  void check(http::RequestContext& ctx);
  // Neither runs a check nor records anything; the thread need not exist.
  void approve(http::RequestContext& ctx);
  void handover(http::RequestContext& ctx);

 private:
  const merge::Gatekeeper& gatekeeper_;
};

}  // namespace orbana::api
