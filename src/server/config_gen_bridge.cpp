/*
 * Adapts the configuration generation service to the interface batch generation calls, passing one
 * role's request on and reducing the result to plain counts.
 */
#include "server/config_gen_bridge.h"

namespace orbana::server {

Result<agent::GeneratedCounts> ConfigGenBridge::generate_agent_config(const ContextPtr& ctx, const Uuid& agent_id,
                                                                      std::string_view cli_type) {
  auto r = service_.generate_agent_config(
      ctx, {.agent_role_id = agent_id, .base_agent_type = std::string(cli_type), .clean_existing = true});
  if (!r) return tl::unexpected(std::move(r.error()));
  // Counts are copied by name, so one added to the service's result stays out of batch results
  // until listed here.
  return agent::GeneratedCounts{.skills = r->skills_count,
                                .commands = r->commands_count,
                                .subagents = r->subagents_count,
                                .rules = r->rules_count,
                                .settings = r->settings_count};
}

}  // namespace orbana::server
