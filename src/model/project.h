#pragma once
// A code project the agents work on (table `projects`).

#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Project {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::string type;    // project_type
  std::string mode;    // project_mode
  std::string status;  // project_status
  std::string local_path;
  std::optional<std::string> repository_url;  // column git_repo
  std::optional<std::string> config;          // raw JSON, kept as stored
  std::optional<Uuid> workflow_template_id;
  Time created_at{};
  Time updated_at{};
};

// id, name, description?, type, mode, status, localPath, repositoryUrl?,
// config?, workflowTemplateId?, createdAt, updatedAt ("?" = left out when
// absent; config also when empty).
Json to_json(const Project& p);

}  // namespace orbana::model
