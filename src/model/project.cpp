/*
 * Writes a project as JSON, leaving out the optional fields that are absent.
 */
#include "model/project.h"

namespace orbana::model {

Json to_json(const Project& p) {
  Json j = Json::object();
  j["id"] = p.id.to_string();
  j["name"] = p.name;
  if (p.description) j["description"] = *p.description;
  j["type"] = p.type;
  j["mode"] = p.mode;
  j["status"] = p.status;
  j["localPath"] = p.local_path;
  if (p.repository_url) j["repositoryUrl"] = *p.repository_url;
  // The stored text is parsed and embedded as a value; a damaged one gives "config": null instead
  // of failing the whole answer.
  if (!raw_json_empty(p.config)) j["config"] = raw_json_value(*p.config);
  if (p.workflow_template_id) j["workflowTemplateId"] = p.workflow_template_id->to_string();
  j["createdAt"] = time_json(p.created_at);
  j["updatedAt"] = time_json(p.updated_at);
  return j;
}

}  // namespace orbana::model
