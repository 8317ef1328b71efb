#pragma once
// One run of an agent in a thread (table `agent_invocations`).

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/enums.h"
#include "model/json_forms.h"

namespace orbana::model {

struct AgentInvocation {
  Uuid id;
  Uuid thread_id;
  Uuid agent_config_id;
  std::string role;             // agent_role
  bool requires_human = false;  // not stored
  std::string agent_name;
  InvocationStatus status = InvocationStatus::Pending;
  std::string input;
  std::string full_prompt;
  std::string prompt_digest;       // not stored
  std::int64_t prompt_length = 0;  // not stored
  std::string output;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
  Time created_at{};
  std::optional<std::string> process_id;  // read by the status query only, never written
  std::string session_id;                 // the CLI's session id
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  double cost_usd = 0;
  std::int64_t duration_ms = 0;
  std::int64_t duration_api_ms = 0;
  std::string callback_token;  // not stored
  Uuid triggered_by;           // not stored; the nil id when unset
  // Not stored: the run has no process, and its ending waits for the store
  // (kept on disk, or being repaired); its stored status is not yet its
  // last.
  bool ending_waits = false;
};

// id, threadId, agentConfigId, role, requiresHuman, agentName, status, input,
// then fullPrompt, promptDigest, promptLength, output, startedAt, completedAt
// (each left out when empty, zero or absent), createdAt, then processId,
// sessionId, the usage counts, costUsd, durationMs, durationApiMs,
// callbackToken (each left out when empty or zero), triggeredBy, always,
// and endingWaits, true or left out.
Json to_json(const AgentInvocation& inv);
inline void to_json(Json& j, const AgentInvocation& inv) { j = to_json(inv); }

}  // namespace orbana::model
