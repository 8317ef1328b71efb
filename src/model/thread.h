#pragma once
// A conversation of a project (table `threads`).

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Thread {
  Uuid id;
  Uuid project_id;  // the nil id for threads without a project (IM threads)
  std::string name;
  std::string status;         // thread_status
  std::string current_phase;  // phase
  std::string current_agent;  // empty when none
  std::int64_t depth = 0;
  std::optional<std::string> abort_token;
  std::optional<Uuid> workflow_template_id;
  Time created_at{};
  Time updated_at{};
};

// id, projectId, name, status, currentPhase, currentAgent, depth,
// abortToken?, workflowTemplateId?, createdAt, updatedAt.
Json to_json(const Thread& t);

}  // namespace orbana::model
