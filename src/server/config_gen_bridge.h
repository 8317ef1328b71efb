#pragma once
// The generator batch generation of agent roles writes folders through:
// each call generates one role's folder afresh (its old folder removed
// first) with the configuration generation service.
//
//   server::ConfigGenBridge bridge(configgen_svc);
//   config_svc.batch_generate_config(ctx, ids, "claude_code", bridge);
//
// Stateless: safe from many threads at once; the service serializes runs
// of one role.

#include "service/agent/config_service.h"
#include "service/configgen/service.h"

namespace orbana::server {

class ConfigGenBridge final : public agent::ConfigGenerator {
 public:
  explicit ConfigGenBridge(configgen::Service& service) : service_(service) {}

  // The five counts of the run, or the service's error unchanged.
  Result<agent::GeneratedCounts> generate_agent_config(const ContextPtr& ctx, const Uuid& agent_id,
                                                       std::string_view cli_type) override;

 private:
  configgen::Service& service_;
};

}  // namespace orbana::server
