#include "ws/engine/event_encoder.h"

#include <string>
#include <utility>

#include "ws/engine/service_events.h"

namespace orbana::ws {

namespace {

using agent::ChunkKind;

constexpr std::string_view kQuestionRejectedMessage =
    "AskUserQuestion was rejected due to stdin closed, waiting for user input";

Json usage_json_all_keys(const agent::TokenUsage& u) {
  Json j = Json::object();
  j["inputTokens"] = u.input_tokens;
  j["outputTokens"] = u.output_tokens;
  j["cacheReadTokens"] = u.cache_read_tokens;
  j["cacheCreationTokens"] = u.cache_creation_tokens;
  j["costUsd"] = u.cost_usd;
  j["durationMs"] = u.duration_ms;
  j["durationApiMs"] = u.duration_api_ms;
  j["numTurns"] = u.num_turns;
  return j;
}

// Null for no questions.
Json questions_json(const std::vector<agent::QuestionItem>& qs) {
  if (qs.empty()) return Json();
  Json arr = Json::array();
  for (const auto& q : qs) arr.push_back(to_json(q));
  return arr;
}

}  // namespace

void EngineEventEncoder::send(const Uuid& thread_id, const char* type, Json payload, std::int64_t timestamp_ms) {
  WSMessage m;
  m.type = type;
  m.thread_id = thread_id.to_string();
  m.timestamp = timestamp_ms;
  m.payload = std::move(payload);
  sink_.broadcast_to_thread(m.thread_id, m);
}

void EngineEventEncoder::run_status(const agent::RunStatusEvent& e) {
  Json p = Json::object();
  p["invocationId"] = e.invocation_id.to_string();
  p["status"] = agent::to_text(e.status);
  p["role"] = e.role;
  p["agentName"] = e.agent_name;
  p["agentId"] = e.agent_id;
  if (!e.detail.empty()) {
    if (e.status == agent::RunStatus::Started) p["input"] = e.detail;
    if (e.status == agent::RunStatus::Failed) p["errorDetails"] = e.detail;
  }
  send(e.thread_id, "agent_status", std::move(p), e.timestamp_ms);
}

void EngineEventEncoder::output_chunk(const agent::ChunkEvent& e) {
  const agent::Chunk& c = e.chunk;
  Json p = Json::object();
  p["invocationId"] = e.invocation_id.to_string();
  p["chunk"] = c.content;
  p["chunkType"] = e.kind == ChunkKind::Other ? std::string_view(c.type) : agent::to_text(e.kind);
  p["agentId"] = e.agent_id;
  p["agentName"] = e.agent_name;
  if (e.kind == ChunkKind::Thinking && c.done) p["done"] = true;
  const bool call = e.kind == ChunkKind::ToolUse || e.kind == ChunkKind::Question;
  if (call) p["toolName"] = c.tool_name;
  if (call || e.kind == ChunkKind::ToolResult) p["toolId"] = c.tool_id;
  if (call && c.tool_input) p["toolInput"] = *c.tool_input;
  if (e.kind == ChunkKind::ToolResult) {
    p["toolOutput"] = c.content;
    p["isError"] = c.is_error;
  }
  if (e.kind == ChunkKind::Question) p["questions"] = questions_json(c.questions);
  send(e.thread_id, "agent_output_chunk", std::move(p), e.timestamp_ms);
}

void EngineEventEncoder::usage_update(const agent::UsageEvent& e) {
  send(e.thread_id, "usage_update",
       Json{{"invocationId", e.invocation_id.to_string()}, {"usage", usage_json_all_keys(e.usage)}}, e.timestamp_ms);
}

void EngineEventEncoder::question_ready(const agent::QuestionReadyEvent& e) {
  Json p = Json::object();
  p["invocationId"] = e.invocation_id.to_string();
  p["toolCallId"] = e.tool_call_id;
  p["status"] = "question_ready";
  p["message"] = kQuestionRejectedMessage;
  if (e.question != nullptr) {
    p["questions"] = questions_json(e.question->questions);
    p["toolName"] = e.question->tool_name;
  }
  send(e.thread_id, "question_ready", std::move(p), e.timestamp_ms);
}

void EngineEventEncoder::question_answered(const agent::QuestionAnsweredEvent& e) {
  send(e.thread_id, "question_answered",
       Json{{"invocationId", e.invocation_id.to_string()}, {"toolId", e.tool_call_id}, {"answer", e.answer}},
       e.timestamp_ms);
}

void EngineEventEncoder::agent_message(const agent::AgentMessageEvent& e) {
  AgentMessage m;
  m.thread_id = e.thread_id;
  m.timestamp_ms = e.timestamp_ms;
  m.message_id = e.message_id;
  m.agent_id = e.agent_id;
  m.content = e.content;
  m.run_reply = AgentMessage::RunReply{e.blocks != nullptr ? agent::blocks_to_json(*e.blocks) : Json(),
                                       std::string(e.agent_name), std::string(e.agent_role)};
  const WSMessage envelope = agent_message_envelope(m);
  sink_.broadcast_to_thread(envelope.thread_id, envelope);
}

void EngineEventEncoder::full_prompt(const agent::FullPromptEvent& e) {
  send(e.thread_id, "invocation_full_prompt",
       Json{{"invocationId", e.invocation_id.to_string()}, {"fullPrompt", e.full_prompt}}, e.timestamp_ms);
}

}  // namespace orbana::ws
