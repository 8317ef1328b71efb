#pragma once
// The configuration generation routes:
//
//   POST /projects/:id/config/sync       copy every role's directly bound skills into the project's CLI folder
//   GET  /agents/:id/config/preview      what a role binds, from rows only
//   POST /agents/:id/config/generate     write one role's configuration folder
//
// The two POST bodies are {"baseAgentType": "claude_code" | "open_code" |
// "open_code_acp", "cleanExisting": bool}. Checks answer 400 in the order of
// each route (the sync route binds its body before the project id is read,
// so a malformed id there is the service's 500 "无效的项目 ID: ..."); every
// service failure is 500 with its text. A sync answers 200 with the skills it
// refused to copy for safety (a link in the copy's place) named in
// "refusedSkills" (an empty array when none), beside their "details" entries. The handler keeps no state;
// requests run in parallel, each on its own request's context.

#include "http/router.h"
#include "service/configgen/service.h"

namespace orbana::api {

class ConfigGenHandler {
 public:
  explicit ConfigGenHandler(configgen::Service& service) : service_(service) {}

  ConfigGenHandler(const ConfigGenHandler&) = delete;
  ConfigGenHandler& operator=(const ConfigGenHandler&) = delete;

  // Opens "/projects" with the sync route, then "/agents" with the preview
  // and generation routes, on the /api/v1 group. The handler must outlive
  // the router.
  void register_routes(http::RouteGroup& api);

  void sync_config(http::RequestContext& ctx);
  void preview_agent_config(http::RequestContext& ctx);
  void generate_agent_config(http::RequestContext& ctx);

 private:
  configgen::Service& service_;
};

}  // namespace orbana::api
