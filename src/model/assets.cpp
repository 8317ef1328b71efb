/*
 * Turns commands, rules, subagents and settings into JSON. The first three share one template,
 * while settings are written separately because they carry a directory path instead of content.
 */
#include "model/markdown_asset.h"
#include "model/settings.h"

namespace orbana::model {

namespace {

// Works for any record with these field names. content_always decides whether empty content is
// written as "" or its key is left out.
template <class T>
Json asset_json(const T& v, bool content_always) {
  Json j = Json::object();
  j["id"] = v.id.to_string();
  j["name"] = v.name;
  if (!v.description.empty()) j["description"] = v.description;
  if (content_always) {
    j["content"] = v.content;
  } else {
    if (!v.content.empty()) j["content"] = v.content;
  }
  j["createdAt"] = time_json(v.created_at);
  j["updatedAt"] = time_json(v.updated_at);
  return j;
}

}  // namespace

Json to_json(const Command& v) { return asset_json(v, false); }
Json to_json(const Rule& v) { return asset_json(v, false); }
// A subagent keeps "content":"" where a command or rule would have no such key.
Json to_json(const Subagent& v) { return asset_json(v, true); }

Json to_json(const Settings& v) {
  Json j = Json::object();
  j["id"] = v.id.to_string();
  j["name"] = v.name;
  if (!v.description.empty()) j["description"] = v.description;
  if (!v.directory_path.empty()) j["directoryPath"] = v.directory_path;
  j["createdAt"] = time_json(v.created_at);
  j["updatedAt"] = time_json(v.updated_at);
  return j;
}

}  // namespace orbana::model
