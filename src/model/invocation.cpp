/*
 * Writes an agent run as one JSON object. Identity, role, status, input and creation time are
 * written whatever they hold; texts, counts and times that a run may not have yet are left out
 * while unset.
 */
#include "model/invocation.h"

namespace orbana::model {

Json to_json(const AgentInvocation& inv) {
  Json j = Json::object();
  j["id"] = inv.id.to_string();
  j["threadId"] = inv.thread_id.to_string();
  j["agentConfigId"] = inv.agent_config_id.to_string();
  j["role"] = inv.role;
  j["requiresHuman"] = inv.requires_human;
  j["agentName"] = inv.agent_name;
  j["status"] = to_text(inv.status);
  j["input"] = inv.input;
  if (!inv.full_prompt.empty()) j["fullPrompt"] = inv.full_prompt;
  if (!inv.prompt_digest.empty()) j["promptDigest"] = inv.prompt_digest;
  // Zero means unset here and for the usage figures below, so a reader cannot tell a measured zero
  // from a figure that was never filled in.
  if (inv.prompt_length != 0) j["promptLength"] = inv.prompt_length;
  if (!inv.output.empty()) j["output"] = inv.output;
  if (inv.started_at) j["startedAt"] = time_json(*inv.started_at);
  if (inv.completed_at) j["completedAt"] = time_json(*inv.completed_at);
  j["createdAt"] = time_json(inv.created_at);
  // Presence decides, not emptiness: a process id that is set but empty is still written.
  if (inv.process_id) j["processId"] = *inv.process_id;
  if (!inv.session_id.empty()) j["sessionId"] = inv.session_id;
  if (inv.input_tokens != 0) j["inputTokens"] = inv.input_tokens;
  if (inv.output_tokens != 0) j["outputTokens"] = inv.output_tokens;
  if (inv.cache_read_tokens != 0) j["cacheReadTokens"] = inv.cache_read_tokens;
  if (inv.cache_creation_tokens != 0) j["cacheCreationTokens"] = inv.cache_creation_tokens;
  if (inv.cost_usd != 0) j["costUsd"] = inv.cost_usd;
  if (inv.duration_ms != 0) j["durationMs"] = inv.duration_ms;
  if (inv.duration_api_ms != 0) j["durationApiMs"] = inv.duration_api_ms;
  if (!inv.callback_token.empty()) j["callbackToken"] = inv.callback_token;
  j["triggeredBy"] = inv.triggered_by.to_string();
  if (inv.ending_waits) j["endingWaits"] = true;
  return j;
}

}  // namespace orbana::model
