#pragma once
// Builders of the values the engine's tests feed it: chunks as an adapter
// streams them (`*_chunk`), the blocks it keeps of them, and stored
// messages (`*_message`). Shared by every test of this folder and the
// plug-ins' end-to-end tests; nothing here touches a database.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/message.h"
#include "service/agent/adapter.h"
#include "service/agent/content_block.h"

namespace orbana::agent::testing {

// A block of the run's stream as the engine keeps it, named by its
// content.
inline ContentBlockData block(BlockType type, std::string content) {
  ContentBlockData b;
  b.id = content;
  b.type = type;
  b.content = std::move(content);
  return b;
}

inline Chunk text_chunk(std::string text) {
  Chunk c;
  c.kind = ChunkKind::Text;
  c.content = std::move(text);
  return c;
}

inline Chunk thinking_chunk(std::string text, bool done = false) {
  Chunk c;
  c.kind = ChunkKind::Thinking;
  c.content = std::move(text);
  c.done = done;
  return c;
}

// A call of `name` with the arguments {"command": "ls"}.
inline Chunk tool_use_chunk(std::string id, std::string name = "Bash") {
  Chunk c;
  c.kind = ChunkKind::ToolUse;
  c.tool_id = std::move(id);
  c.tool_name = std::move(name);
  c.tool_input = Json{{"command", "ls"}};
  return c;
}

inline Chunk tool_result_chunk(std::string id, std::string out, bool is_error = false) {
  Chunk c;
  c.kind = ChunkKind::ToolResult;
  c.tool_id = std::move(id);
  c.content = std::move(out);
  c.is_error = is_error;
  return c;
}

// An AskUserQuestion call with one question and one option ("yes").
inline Chunk question_chunk(std::string id, std::string text) {
  Chunk c;
  c.kind = ChunkKind::Question;
  c.tool_id = std::move(id);
  c.tool_name = "AskUserQuestion";
  QuestionItem q;
  q.question = std::move(text);
  q.options.push_back({"yes", "go on", ""});
  c.questions.push_back(q);
  return c;
}

inline Chunk usage_chunk(std::int64_t input_tokens, std::int64_t output_tokens) {
  Chunk c;
  c.kind = ChunkKind::Usage;
  c.usage = TokenUsage{};
  c.usage->input_tokens = input_tokens;
  c.usage->output_tokens = output_tokens;
  return c;
}

inline model::Message user_message(std::string content) {
  model::Message m;
  m.id = Uuid::random();
  m.role = model::MessageRole::User;
  m.content = std::move(content);
  return m;
}

inline model::Message agent_message(std::string content, std::optional<std::string> blocks = std::nullopt,
                                    std::optional<std::string> metadata = R"({"agentName":"Dev"})") {
  model::Message m;
  m.id = Uuid::random();
  m.role = model::MessageRole::Agent;
  m.agent_id = "agent-1";
  m.content = std::move(content);
  m.content_blocks = std::move(blocks);
  m.metadata = std::move(metadata);
  return m;
}

}  // namespace orbana::agent::testing
