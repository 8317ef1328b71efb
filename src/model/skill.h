#pragma once
// A skill: the catalogue's main asset, a folder under the assets folder
// described by one row of the table skills.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Skill {
  Uuid id;
  std::string name;
  std::string description;
  // No list (stored "null") differs from an empty one (stored "[]").
  std::optional<std::vector<std::string>> tags;
  std::string source_type;                                   // a SkillSourceType value
  Uuid source_registry_id;                                   // nil when none
  Uuid author_id;                                            // nil when none
  Uuid project_id;                                           // nil when none
  std::optional<std::vector<std::string>> supported_agents;  // base-agent types
  std::int64_t use_count = 0;
  std::string status;  // a SkillStatus value
  bool is_public = false;
  Time created_at{};
  Time updated_at{};
};

// id, name, description (left out when empty), tags (left out when empty),
// sourceType, sourceRegistryId, authorId, projectId (always written, nil as
// its all-zero text), supportedAgents (left out when empty), useCount,
// status, isPublic, createdAt, updatedAt.
Json to_json(const Skill& s);
inline void to_json(Json& j, const Skill& s) { j = to_json(s); }

// The list query: tag ("tag"), source type ("source_type"), agent type
// ("agent_type"), search ("search"), page ("page"), page size ("page_size").
struct SkillListQuery {
  std::string tag;
  std::string source_type;
  std::string agent_type;
  std::string search;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
};

}  // namespace orbana::model
