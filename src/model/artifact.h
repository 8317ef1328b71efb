#pragma once
// A document attached to a thread (table `artifacts`), for example a code
// review (type "review").

#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Artifact {
  Uuid id;
  Uuid thread_id;
  std::string type;  // artifact_type
  std::string name;
  std::string path;  // empty for none
  std::string content;
  std::optional<Json> metadata;  // a JSON object; absent when not set
  Time created_at{};
};

// id, threadId, type, name, path?, content?, metadata?, createdAt.
Json to_json(const Artifact& a);

}  // namespace orbana::model
