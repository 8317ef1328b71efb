/*
 * Writes markets and team package versions as JSON; the two records treat a time that was never
 * set differently.
 */
#include "model/market.h"
#include "model/team_package_version.h"

namespace orbana::model {

Json to_json(const Market& m) {
  Json j = Json::object();
  j["id"] = m.id.to_string();
  j["name"] = m.name;
  j["url"] = m.url;
  j["branch"] = m.branch;
  j["enabled"] = m.enabled;
  j["autoUpdate"] = m.auto_update;
  j["checkInterval"] = m.check_interval;
  // Null keeps the key in place for a market that has never been synced.
  j["lastSyncedAt"] = m.last_synced_at ? time_json(*m.last_synced_at) : Json();
  j["lastError"] = m.last_error;
  j["createdAt"] = time_json(m.created_at);
  j["updatedAt"] = time_json(m.updated_at);
  return j;
}

Json to_json(const TeamPackageVersion& v) {
  Json j = Json::object();
  j["id"] = v.id.to_string();
  j["workflowId"] = v.workflow_id.to_string();
  j["name"] = v.name;
  j["category"] = v.category;
  j["version"] = v.version;
  j["description"] = v.description;
  // Unlike a market's, this key is left out when there was no sync.
  if (v.last_synced_at) j["lastSyncedAt"] = time_json(*v.last_synced_at);
  j["createdAt"] = time_json(v.created_at);
  j["updatedAt"] = time_json(v.updated_at);
  return j;
}

}  // namespace orbana::model
