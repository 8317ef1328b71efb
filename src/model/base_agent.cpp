/*
 * Turns a base agent record into a JSON object, with keys in the order of the assignments.
 */
#include "model/base_agent.h"

namespace orbana::model {

Json to_json(const BaseAgent& a) {
  Json j = Json::object();
  j["id"] = a.id.to_string();
  j["name"] = a.name;
  j["type"] = a.type;
  if (!a.api_url.empty()) j["apiUrl"] = a.api_url;
  if (!a.api_token.empty()) j["apiToken"] = a.api_token;
  // Written only when true, so a reader must take a missing key as false.
  if (a.token_set) j["tokenSet"] = true;
  // Unlike the API URL, an empty model or program path stays in the answer as "".
  j["defaultModel"] = a.default_model;
  j["cliPath"] = a.cli_path;
  if (!a.git_bash_path.empty()) j["gitBashPath"] = a.git_bash_path;
  j["maxTokens"] = a.max_tokens;
  j["timeoutMinutes"] = a.timeout_minutes;
  j["is_default"] = a.is_default;
  j["createdAt"] = time_json(a.created_at);
  j["updatedAt"] = time_json(a.updated_at);
  return j;
}

}  // namespace orbana::model
