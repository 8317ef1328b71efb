#pragma once
// A request for the person to act on an invocation that waits for them
// (table `human_tasks`).

#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/enums.h"
#include "model/json_forms.h"

namespace orbana::model {

struct HumanTask {
  Uuid id;
  Uuid thread_id;
  Uuid invocation_id;
  Uuid agent_config_id;
  std::string agent_name;
  std::string wait_reason;
  Uuid project_id;  // the nil id when unknown
  std::string project_name;
  std::string thread_name;
  HumanTaskStatus status = HumanTaskStatus::Pending;
  Time created_at{};
  std::optional<Time> completed_at;
};

// Every field in order; completedAt is null when absent.
Json to_json(const HumanTask& t);

}  // namespace orbana::model
