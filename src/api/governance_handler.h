#pragma once
// The /governance routes: read, inspect and replace the governance digest
// every agent gets in its system prompt.

#include "http/router.h"
#include "service/agent/governance_digest.h"

namespace orbana::api {

class GovernanceHandler {
 public:
  explicit GovernanceHandler(agent::GovernanceDigest& digest) : digest_(digest) {}

  GovernanceHandler(const GovernanceHandler&) = delete;
  GovernanceHandler& operator=(const GovernanceHandler&) = delete;

  // Opens /governance on the /api/v1 group.
  void register_routes(http::RouteGroup& api);

  void get_governance_digest(http::RequestContext& ctx);
  void update_governance_digest(http::RequestContext& ctx);
  void get_governance_digest_status(http::RequestContext& ctx);

 private:
  agent::GovernanceDigest& digest_;
};

}  // namespace orbana::api
