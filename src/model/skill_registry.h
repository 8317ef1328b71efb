#pragma once
// A skill registry: a remote source the catalogue synchronises skills from
// (table skill_registries).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/enums.h"
#include "model/json_forms.h"

namespace orbana::model {

// Text keys to text values; keys in byte order.
using StringMap = std::map<std::string, std::string>;

struct SkillRegistry {
  Uuid id;
  std::string name;
  std::string display_name;
  std::string type;  // a RegistryType value
  std::string url;
  // Access settings sent with the registry's own requests ("token" holds
  // its access token). Every value is a credential: sealed at rest, plain in
  // this record. No map (stored "null") differs from an empty one ("{}").
  std::optional<StringMap> auth_config;
  std::int64_t sync_interval = 0;
  std::optional<Time> last_sync_at;
  RegistrySyncStatus sync_status = RegistrySyncStatus::Pending;
  std::int64_t skill_count = 0;
  std::string status;  // a RegistryStatus value
  Time created_at{};
};

// id, name, displayName (left out when empty), type, url, authConfig (left
// out when empty), syncInterval, lastSyncAt (left out when absent),
// syncStatus, skillCount, status, createdAt. Answers to clients never carry
// authConfig: they drop the key from this form.
Json to_json(const SkillRegistry& r);
inline void to_json(Json& j, const SkillRegistry& r) { j = to_json(r); }

}  // namespace orbana::model
