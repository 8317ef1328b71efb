/*
 * Turns one artifact into a JSON object, leaving out the optional parts that hold nothing.
 */
#include "model/artifact.h"

namespace orbana::model {

Json to_json(const Artifact& a) {
  Json j = Json::object();
  j["id"] = a.id.to_string();
  j["threadId"] = a.thread_id.to_string();
  j["type"] = a.type;
  j["name"] = a.name;
  if (!a.path.empty()) j["path"] = a.path;
  if (!a.content.empty()) j["content"] = a.content;
  // The dereference relies on object_empty being true for an absent value too.
  if (!object_empty(a.metadata)) j["metadata"] = *a.metadata;
  j["createdAt"] = time_json(a.created_at);
  return j;
}

}  // namespace orbana::model
