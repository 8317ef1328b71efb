/*
 * Turns the engine's typed events into the envelopes browsers receive and hands them to the sink.
 * Most events build a Json payload and leave through send() as a message record, which the sink
 * gets unencoded. Output chunks and agent replies are instead written by hand into one byte string
 * that is shared from then on. Those two writers must keep the key order and escaping of the
 * ordinary encoding, so a change to an envelope's shape has to be made in both forms.
 */
#include "ws/engine/event_encoder.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ws/engine/service_event_encoder.h"

namespace orbana::ws {

namespace {

using agent::ChunkKind;

constexpr std::string_view kQuestionRejectedMessage =
    "AskUserQuestion was rejected due to stdin closed, waiting for user input";

// Each counter is written even when it is zero, so the usage object has the same keys in every
// update.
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

// 32 hex digits and four hyphens, with no terminating zero: buffers of this size must be passed on
// together with their length.
constexpr std::size_t kUuidChars = 36;
// The bytes of a chunk envelope besides its text and agent name, near enough.
constexpr std::size_t kChunkEnvelopeBytes = 256;
// The bytes of a block's JSON besides its content and output, near enough.
constexpr std::size_t kBlockBytes = 160;

void append_integer(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no look.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uuid(std::string& out, const Uuid& id) {
  char text[kUuidChars];
  id.write(text);
  out.append(text, kUuidChars);
}

// ,"key":"value"
void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  // The leading comma means the object must already hold a member. The key is copied without
  // escaping, so it has to be a plain literal; only the value is escaped and quoted.
  out += ",\"";
  out += key;
  out += "\":";
  append_json_string(out, value);
}

}  // namespace

void EngineEventEncoder::send(const Uuid& thread_id, const char* type, Json payload, std::int64_t timestamp_ms) {
  events::WSMessage m;
  m.type = type;
  m.thread_id = thread_id.to_string();
  m.timestamp = timestamp_ms;
  // The payload came in by value and is moved on, so a long prompt or answer is not copied again
  // here.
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
  // The one detail text serves two keys, chosen by the status; with any other status it is not
  // sent.
  if (!e.detail.empty()) {
    if (e.status == agent::RunStatus::Started) p["input"] = e.detail;
    if (e.status == agent::RunStatus::Failed) p["errorDetails"] = e.detail;
  }
  send(e.thread_id, "agent_status", std::move(p), e.timestamp_ms);
}

void EngineEventEncoder::question_ended(const agent::QuestionEndedEvent& e) {
  send(e.thread_id, "question_ended",
       Json{{"invocationId", e.invocation_id.to_string()}, {"toolId", e.tool_call_id}, {"reason", e.reason}},
       e.timestamp_ms);
}

// Written straight into the envelope's bytes, the order and form encode()
// gives the same envelope: a chunk is the one event that comes per streamed
// line, and the hub merges text deltas by the marks written here.
void EngineEventEncoder::output_chunk(const agent::ChunkEvent& e) {
  const agent::Chunk& c = e.chunk;
  const ChunkKind kind = c.kind;
  char thread_id[kUuidChars];
  // Written once and used twice: inside the envelope and as the address given to the sink at the
  // end.
  e.thread_id.write(thread_id);
  std::string out;
  // Only an estimate. Escapes lengthen the text and a tool result writes its content twice, in
  // which case the string simply grows.
  out.reserve(kChunkEnvelopeBytes + c.content.size() + e.agent_name.size());
  out += R"({"type":"agent_output_chunk","threadId":")";
  out.append(thread_id, kUuidChars);
  out += R"(","timestamp":)";
  events::EncodedMessage::TextDelta marks;
  // Marks are offsets, not pointers, so they stay right when the string grows or is moved. The
  // text before the timestamp is 91 bytes long, so a timestamp of 5 is marked 91 to 92 and one of
  // 123456 is marked 91 to 97.
  marks.timestamp.begin = out.size();
  append_integer(out, e.timestamp_ms);
  marks.timestamp.end = out.size();
  out += R"(,"payload":{"invocationId":")";
  append_uuid(out, e.invocation_id);
  out += R"(","chunk":)";
  // The +1 here and the -1 below step over the quotes, leaving the escaped text alone. With
  // timestamp 5 the opening quote is at 166: the text <a is escaped to seven bytes and marked 167
  // to 174, and an empty text gives 167 to 167.
  marks.chunk.begin = out.size() + 1;
  append_json_string(out, c.content);
  marks.chunk.end = out.size() - 1;
  append_text_member(out, "chunkType", agent::to_text(kind));
  append_text_member(out, "agentId", e.agent_id);
  append_text_member(out, "agentName", e.agent_name);
  if (kind == ChunkKind::Thinking && c.done) out += R"(,"done":true)";
  const bool call = kind == ChunkKind::ToolUse || kind == ChunkKind::Question;
  if (call) append_text_member(out, "toolName", c.tool_name);
  if (call || kind == ChunkKind::ToolResult) append_text_member(out, "toolId", c.tool_id);
  // A call without input has no toolInput key at all, unlike questions below, which is written as
  // null when there are none.
  if (call && c.tool_input) {
    out += R"(,"toolInput":)";
    append_json(out, *c.tool_input);
  }
  if (kind == ChunkKind::ToolResult) {
    // The same content has already gone out under chunk; a tool result carries it under both keys.
    append_text_member(out, "toolOutput", c.content);
    out += c.is_error ? R"(,"isError":true)" : R"(,"isError":false)";
  }
  if (kind == ChunkKind::Question) {
    out += R"(,"questions":)";
    append_json(out, questions_json(c.questions));
  }
  // Retry details on a chunk of any other kind are not sent.
  if (kind == ChunkKind::Status && c.retry) {
    const agent::ServiceRetry& r = *c.retry;
    out += R"(,"retry":{"attempt":)";
    append_integer(out, r.attempt);
    out += R"(,"maxRetries":)";
    append_integer(out, r.max_retries);
    out += R"(,"status":)";
    append_integer(out, r.status);
    append_text_member(out, "error", r.error);
    out += R"(,"delayMs":)";
    append_integer(out, r.delay_ms);
    out += "}";
  }
  // Closes the payload and the envelope. Every optional member brings its own leading comma, so
  // this ending fits whichever of them were written.
  out += "}}";
  // out is spent after this move, but the marks are plain numbers and still describe the shared
  // bytes.
  events::EncodedMessage m{std::make_shared<const std::string>(std::move(out)), std::nullopt};
  // Only a text chunk's payload is the five text members a merge needs.
  if (kind == ChunkKind::Text) m.text_delta = marks;
  sink_.broadcast_encoded_to_thread(std::string_view(thread_id, kUuidChars), m);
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
  // Without a question block both keys are missing. With a block that holds no questions,
  // questions is present and null.
  if (e.question != nullptr) {
    p["questions"] = questions_json(e.question->questions);
    p["toolName"] = e.question->tool_name;
  }
  send(e.thread_id, "question_ready", std::move(p), e.timestamp_ms);
}

void EngineEventEncoder::waiting_messages(const agent::WaitingMessagesEvent& e) {
  // With nothing waiting the event still goes out, carrying an empty array.
  Json list = Json::array();
  for (const auto& m : e.messages) {
    list.push_back(Json{{"id", m.message_id.to_string()},
                        {"authorId", m.author},
                        {"preview", m.preview},
                        {"bytes", m.bytes},
                        {"createdAt", m.created_ms}});
  }
  send(e.thread_id, "waiting_messages", Json{{"messages", std::move(list)}}, e.timestamp_ms);
}

void EngineEventEncoder::ending_waits(const agent::EndingWaitsEvent& e) {
  send(e.thread_id, "ending_waits", Json{{"invocationId", e.invocation_id.to_string()}, {"waits", e.waits}},
       e.timestamp_ms);
}

void EngineEventEncoder::question_answered(const agent::QuestionAnsweredEvent& e) {
  send(e.thread_id, "question_answered",
       Json{{"invocationId", e.invocation_id.to_string()}, {"toolId", e.tool_call_id}, {"answer", e.answer}},
       e.timestamp_ms);
}

// Written straight into the envelope's bytes, as agent_message_envelope
// and encode() would give them: a long reply's text and its blocks go into
// the bytes once, which every client of the thread then shares.
void EngineEventEncoder::agent_message(const agent::AgentMessageEvent& e) {
  char thread_id[kUuidChars];
  e.thread_id.write(thread_id);
  // Feeds the reservation below: two blocks with 100 and 50 bytes of text count as 2 * 160 + 150 =
  // 470. Tool input is not counted, so the string may still have to grow.
  std::size_t block_bytes = 0;
  if (e.blocks != nullptr) {
    for (const auto& b : *e.blocks) block_bytes += kBlockBytes + b.content.size() + b.output.size();
  }
  std::string out;
  out.reserve(kChunkEnvelopeBytes + e.content.size() + block_bytes + e.agent_name.size() + e.agent_role.size());
  out += R"({"type":"agent_message","threadId":")";
  out.append(thread_id, kUuidChars);
  out += R"(","timestamp":)";
  append_integer(out, e.timestamp_ms);
  out += R"(,"payload":{"messageId":")";
  append_uuid(out, e.message_id);
  out += '"';
  append_text_member(out, "agentId", e.agent_id);
  append_text_member(out, "content", e.content);
  out += R"(,"contentBlocks":)";
  // A null pointer and an empty list are different cases: only the pointer gives null here, while
  // an empty list is left to append_blocks_json.
  if (e.blocks != nullptr) {
    agent::append_blocks_json(out, *e.blocks);
  } else {
    out += "null";
  }
  append_text_member(out, "agentName", e.agent_name);
  append_text_member(out, "agentRole", e.agent_role);
  out += "}}";
  // The address is a view of the local buffer, good only during this call. A reply carries no
  // marks, since it is a whole message and not a delta to be joined.
  sink_.broadcast_encoded_to_thread(std::string_view(thread_id, kUuidChars),
                                    events::EncodedMessage{std::make_shared<const std::string>(std::move(out)), std::nullopt});
}

void EngineEventEncoder::full_prompt(const agent::FullPromptEvent& e) {
  send(e.thread_id, "invocation_full_prompt",
       Json{{"invocationId", e.invocation_id.to_string()}, {"fullPrompt", e.full_prompt}}, e.timestamp_ms);
}

}  // namespace orbana::ws
