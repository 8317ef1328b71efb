#pragma once
// The installed version of one team package taken from a market (table
// team_package_versions). Its times are stored as RFC 3339 text.

#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct TeamPackageVersion {
  Uuid id;
  Uuid workflow_id;  // the workflow template the package was imported as
  std::string name;  // the package name the sync finds the record by
  std::string category;
  std::string version;
  std::string description;
  std::optional<Time> last_synced_at;
  Time created_at{};
  Time updated_at{};
};

// id, workflowId, name, category, version, description, lastSyncedAt (left
// out when absent), createdAt, updatedAt.
Json to_json(const TeamPackageVersion& v);
inline void to_json(Json& j, const TeamPackageVersion& v) { j = to_json(v); }

}  // namespace orbana::model
