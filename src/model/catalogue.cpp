/*
 * Turns skills, skill registries and knowledge bases into JSON objects, with keys in the order of
 * the assignments. Optional texts, lists, maps and times lose their key when they hold nothing,
 * while ids, counters and statuses are written whatever their value. Two helpers apply that rule
 * to lists and maps, treating an absent one and an empty one alike.
 */
#include "model/knowledge_base.h"
#include "model/skill.h"
#include "model/skill_registry.h"

namespace orbana::model {

namespace {

// Adds nothing for an absent or empty list, so a reader of the JSON cannot tell the two apart.
void put_list_if_not_empty(Json& j, std::string_view key, const std::optional<std::vector<std::string>>& list) {
  if (list && !list->empty()) j[std::string(key)] = to_json_array(*list);
}

// Copies the map into a nested object under key, so a map of a to b becomes {"a":"b"}; returns
// early so that no empty object is written.
void put_map_if_not_empty(Json& j, std::string_view key, const std::optional<StringMap>& map) {
  if (!map || map->empty()) return;
  Json obj = Json::object();
  for (const auto& [k, v] : *map) obj[k] = v;
  j[std::string(key)] = std::move(obj);
}

}  // namespace

Json to_json(const Skill& s) {
  Json j = Json::object();
  j["id"] = s.id.to_string();
  j["name"] = s.name;
  if (!s.description.empty()) j["description"] = s.description;
  put_list_if_not_empty(j, "tags", s.tags);
  j["sourceType"] = s.source_type;
  // These three ids are written even when nil, as the all-zero UUID text.
  j["sourceRegistryId"] = s.source_registry_id.to_string();
  j["authorId"] = s.author_id.to_string();
  j["projectId"] = s.project_id.to_string();
  put_list_if_not_empty(j, "supportedAgents", s.supported_agents);
  j["useCount"] = s.use_count;
  j["status"] = s.status;
  j["isPublic"] = s.is_public;
  j["createdAt"] = time_json(s.created_at);
  j["updatedAt"] = time_json(s.updated_at);
  return j;
}

Json to_json(const SkillRegistry& r) {
  Json j = Json::object();
  j["id"] = r.id.to_string();
  j["name"] = r.name;
  if (!r.display_name.empty()) j["displayName"] = r.display_name;
  j["type"] = r.type;
  j["url"] = r.url;
  put_map_if_not_empty(j, "authConfig", r.auth_config);
  j["syncInterval"] = r.sync_interval;
  if (r.last_sync_at) j["lastSyncAt"] = time_json(*r.last_sync_at);
  // The sync status is an enum and needs its text form; the status below is written as it stands.
  j["syncStatus"] = to_text(r.sync_status);
  j["skillCount"] = r.skill_count;
  j["status"] = r.status;
  j["createdAt"] = time_json(r.created_at);
  return j;
}

Json to_json(const KnowledgeBase& k) {
  Json j = Json::object();
  j["id"] = k.id.to_string();
  j["name"] = k.name;
  if (!k.display_name.empty()) j["displayName"] = k.display_name;
  if (!k.description.empty()) j["description"] = k.description;
  j["type"] = k.type;
  put_map_if_not_empty(j, "config", k.config);
  if (!k.query_endpoint.empty()) j["queryEndpoint"] = k.query_endpoint;
  j["status"] = k.status;
  // Without a last query there is no key, though queryCount is still written, even as 0.
  if (k.last_query_at) j["lastQueryAt"] = time_json(*k.last_query_at);
  j["queryCount"] = k.query_count;
  j["createdAt"] = time_json(k.created_at);
  j["updatedAt"] = time_json(k.updated_at);
  return j;
}

}  // namespace orbana::model
