/*
 * Turns one agent role configuration into a JSON object whose keys follow the order of the
 * assignments.
 */
#include "model/agent_role_config.h"

namespace orbana::model {

Json to_json(const AgentRoleConfig& c) {
  Json j = Json::object();
  j["id"] = c.id.to_string();
  j["name"] = c.name;
  j["role"] = c.role;
  // A nil id is written as the all-zero UUID text, not left out.
  j["baseAgentId"] = c.base_agent_id.to_string();
  j["description"] = c.description;
  j["systemPrompt"] = c.system_prompt;
  j["maxTokens"] = c.max_tokens;
  j["temperature"] = c.temperature;
  j["isDefault"] = c.is_default;
  j["isSystem"] = c.is_system;
  j["requiresHuman"] = c.requires_human;
  j["mentionPatterns"] = array_or_null(c.mention_patterns);
  // The optional is dereferenced only after this check; without a time there is no key.
  if (c.config_generated_at) j["configGeneratedAt"] = time_json(*c.config_generated_at);
  if (!c.config_path.empty()) j["configPath"] = c.config_path;
  j["createdAt"] = time_json(c.created_at);
  j["updatedAt"] = time_json(c.updated_at);
  return j;
}

}  // namespace orbana::model
