#pragma once
// The rendered blocks of an agent reply: kept per run while it streams, sent
// to browsers in recovery answers, stored as a JSON array with the reply
// message, and written row by row to the content-block table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "model/content_block.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

namespace block_type {
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kThinking = "thinking";
inline constexpr std::string_view kToolUse = "tool_use";
inline constexpr std::string_view kQuestion = "question";
}  // namespace block_type

namespace block_status {
inline constexpr std::string_view kStreaming = "streaming";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kWaitingUserInput = "waiting_user_input";
}  // namespace block_status

struct ContentBlockData {
  std::string id;
  std::string type;
  std::string content;
  std::int64_t timestamp = 0;  // Unix milliseconds
  std::string status;
  bool done = false;
  std::string tool_name;
  std::string tool_id;
  std::optional<Json> input;  // a JSON object
  std::string output;
  bool is_error = false;
  std::vector<QuestionItem> questions;
  std::string invocation_id;
  std::string agent_id;
  std::string agent_name;
  std::int64_t started_at = 0;
  std::int64_t completed_at = 0;
};

// Keys id, type, content?, timestamp, status?, done?, toolName?, toolId?,
// input?, output?, isError?, questions?, invocationId?, agentId?,
// agentName?, startedAt?, completedAt? ("?": only when not empty, zero or
// false; input only when a non-empty object).
Json to_json(const ContentBlockData& b);
Json blocks_to_json(const std::vector<ContentBlockData>& blocks);

// A stored JSON array of blocks, read by the keys above. Invalid JSON, a
// value that is not an array, or a member of the wrong type is Invalid.
Result<std::vector<ContentBlockData>> blocks_from_json_text(std::string_view text);

// The row form of a block (questions, done flag and agent fields are not
// stored).
model::InvocationContentBlock to_row(const ContentBlockData& b, std::string_view invocation_id);
// A stored row as a block: the stored fields only.
ContentBlockData from_row(const model::InvocationContentBlock& row);

// The number in text and thinking block ids: the invocation id's first four
// bytes as a big-endian unsigned number.
std::uint32_t block_id_number(const Uuid& invocation_id);
// "text-<n>-<ms>", "thinking-<n>-<ms>".
std::string text_block_id(const Uuid& invocation_id, std::int64_t ms);
std::string thinking_block_id(const Uuid& invocation_id, std::int64_t ms);

}  // namespace orbana::agent
