#pragma once
// An agent role configuration: one configured agent of the platform (table
// agent_configs).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct AgentRoleConfig {
  Uuid id;
  std::string name;
  std::string role;    // an AgentRole value
  Uuid base_agent_id;  // nil: the role names no base agent
  std::string description;
  std::string system_prompt;
  std::int64_t max_tokens = 0;
  double temperature = 0;
  bool is_default = false;
  bool is_system = false;
  bool requires_human = false;
  // No list at all (JSON null, stored "null") differs from an empty one.
  std::optional<std::vector<std::string>> mention_patterns;
  std::optional<Time> config_generated_at;
  std::string config_path;
  Time created_at{};
  Time updated_at{};
};

// id, name, role, baseAgentId, description, systemPrompt, maxTokens,
// temperature, isDefault, isSystem, requiresHuman, mentionPatterns (null
// without a list), configGeneratedAt (left out when absent), configPath (left
// out when empty), createdAt, updatedAt.
Json to_json(const AgentRoleConfig& c);
inline void to_json(Json& j, const AgentRoleConfig& c) { j = to_json(c); }

}  // namespace orbana::model
