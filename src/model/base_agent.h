#pragma once
// A base agent: one installed agent command-line back end (table
// base_agents).

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct BaseAgent {
  Uuid id;
  std::string name;
  std::string type;  // a BaseAgentType value: the adapter plug-in that drives it
  std::string api_url;
  std::string api_token;  // a secret: sealed at rest, plain in this record
  // Copies handed to clients hold no token, only whether one is stored.
  bool token_set = false;
  std::string default_model;
  std::string cli_path;  // empty: the plug-in's default program
  std::string git_bash_path;
  std::int64_t max_tokens = 0;
  std::int64_t timeout_minutes = 0;
  bool is_default = false;
  Time created_at{};
  Time updated_at{};
};

// id, name, type, apiUrl, apiToken, defaultModel, cliPath, gitBashPath,
// maxTokens, timeoutMinutes, is_default (snake case, unlike the others),
// createdAt, updatedAt; apiUrl, apiToken and gitBashPath are left out when
// empty, and tokenSet (true) when false. The token is written when the record
// holds one: callers that answer clients empty it first.
Json to_json(const BaseAgent& a);
inline void to_json(Json& j, const BaseAgent& a) { j = to_json(a); }

}  // namespace orbana::model
