#pragma once
// A market: a git repository offering team packages through a marketplace
// file (table markets). Its times are stored as RFC 3339 text.

#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Market {
  Uuid id;
  std::string name;
  std::string url;
  std::string branch;
  bool enabled = false;
  bool auto_update = false;
  std::string check_interval;  // a five-field cron expression
  std::optional<Time> last_synced_at;
  std::string last_error;
  Time created_at{};
  Time updated_at{};
};

// id, name, url, branch, enabled, autoUpdate, checkInterval, lastSyncedAt
// (null when absent, never left out), lastError, createdAt, updatedAt.
Json to_json(const Market& m);
inline void to_json(Json& j, const Market& m) { j = to_json(m); }

}  // namespace orbana::model
