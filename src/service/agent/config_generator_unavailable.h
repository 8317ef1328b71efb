#pragma once
// The configuration generator of a server without a generation service:
// every generation answers "configuration generation not available", so
// batch generation reports each known agent role as failed with that text.

#include <string_view>

#include "service/agent/config_service.h"

namespace orbana::agent {

inline constexpr std::string_view kErrConfigGenerationUnavailable = "configuration generation not available";

class UnavailableConfigGenerator final : public ConfigGenerator {
 public:
  Result<GeneratedCounts> generate_agent_config(const ContextPtr&, const Uuid&, std::string_view) override {
    return fail(ErrorKind::Unavailable, std::string(kErrConfigGenerationUnavailable));
  }
};

}  // namespace orbana::agent
