#pragma once
// One rendered block of an invocation's streamed output (table
// `invocation_content_blocks`): text, thinking, a tool call or its result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "model/json_forms.h"

namespace orbana::model {

struct InvocationContentBlock {
  std::string id;  // the block's own id, chosen by the execution engine
  std::string invocation_id;
  std::string type;
  std::string content;
  std::string tool_name;
  std::string tool_id;
  std::optional<Json> input;  // the tool's input, a JSON object
  std::string output;
  bool is_error = false;
  std::string status;
  std::int64_t timestamp = 0;     // Unix milliseconds
  std::int64_t started_at = 0;    // Unix milliseconds, 0 when unset
  std::int64_t completed_at = 0;  // Unix milliseconds, 0 when unset
  Time created_at{};              // time of the latest batch write; not read back
  // Set on a row that carries only the text appended to block `id` from
  // this byte of its content on: the store adds it to the block without
  // writing the text before it again. Never set on a row read back.
  std::optional<std::size_t> appends_at;
};

// id, invocationId, type, content?, toolName?, toolId?, input?, output?,
// isError?, status?, timestamp, startedAt?, completedAt?, createdAt.
Json to_json(const InvocationContentBlock& b);

}  // namespace orbana::model
