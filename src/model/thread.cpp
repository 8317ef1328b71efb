/*
 * Builds a thread's JSON object key by key: the abort token and the template id get a key only
 * when set, while the project id is written even when nil.
 */
#include "model/thread.h"

namespace orbana::model {

Json to_json(const Thread& t) {
  Json j = Json::object();
  j["id"] = t.id.to_string();
  j["projectId"] = t.project_id.to_string();
  j["name"] = t.name;
  j["status"] = t.status;
  j["currentPhase"] = t.current_phase;
  j["currentAgent"] = t.current_agent;
  j["depth"] = t.depth;
  if (t.abort_token) j["abortToken"] = *t.abort_token;
  if (t.workflow_template_id) j["workflowTemplateId"] = t.workflow_template_id->to_string();
  j["createdAt"] = time_json(t.created_at);
  j["updatedAt"] = time_json(t.updated_at);
  return j;
}

}  // namespace orbana::model
