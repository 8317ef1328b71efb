#pragma once
// The many-to-many links of the asset catalogue: assets bound to agent
// roles, and skills bound to commands and subagents. Each record is one row
// of its link table (id, owner, target, creation time, in column order);
// none is ever written as JSON.

#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct AgentCommandBinding {
  Uuid id;
  Uuid agent_role_id;
  Uuid command_id;
  Time created_at{};
};

struct AgentRuleBinding {
  Uuid id;
  Uuid agent_role_id;
  Uuid rule_id;
  Time created_at{};
};

struct AgentSettingsBinding {
  Uuid id;
  Uuid agent_role_id;
  Uuid settings_id;
  Time created_at{};
};

struct AgentSubagentBinding {
  Uuid id;
  Uuid agent_role_id;
  Uuid subagent_id;
  Time created_at{};
};

struct AgentSkillBinding {
  Uuid id;
  Uuid agent_role_id;
  Uuid skill_id;
  Time created_at{};
};

struct CommandSkillBinding {
  Uuid id;
  Uuid command_id;
  Uuid skill_id;
  Time created_at{};
};

struct SubagentSkillBinding {
  Uuid id;
  Uuid subagent_id;
  Uuid skill_id;
  Time created_at{};
};

}  // namespace orbana::model
