/*
 * Writes a human task as a JSON object with a fixed set of keys.
 */
#include "model/human_task.h"

namespace orbana::model {

Json to_json(const HumanTask& t) {
  Json j = Json::object();
  j["id"] = t.id.to_string();
  j["threadId"] = t.thread_id.to_string();
  j["invocationId"] = t.invocation_id.to_string();
  j["agentConfigId"] = t.agent_config_id.to_string();
  j["agentName"] = t.agent_name;
  j["waitReason"] = t.wait_reason;
  j["projectId"] = t.project_id.to_string();
  j["projectName"] = t.project_name;
  j["threadName"] = t.thread_name;
  j["status"] = to_text(t.status);
  j["createdAt"] = time_json(t.created_at);
  // Json() is null, so completedAt is present even while the task is open and readers need not
  // test for the key.
  j["completedAt"] = t.completed_at ? time_json(*t.completed_at) : Json();
  return j;
}

}  // namespace orbana::model
