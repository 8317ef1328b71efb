/*
 * Turns one content block into a JSON object, leaving out parts that hold nothing. The append
 * offset is not written, so a row carrying only appended text looks like any other here.
 */
#include "model/content_block.h"

namespace orbana::model {

Json to_json(const InvocationContentBlock& b) {
  Json j = Json::object();
  j["id"] = b.id;
  j["invocationId"] = b.invocation_id;
  j["type"] = b.type;
  if (!b.content.empty()) j["content"] = b.content;
  if (!b.tool_name.empty()) j["toolName"] = b.tool_name;
  if (!b.tool_id.empty()) j["toolId"] = b.tool_id;
  if (!object_empty(b.input)) j["input"] = *b.input;
  if (!b.output.empty()) j["output"] = b.output;
  if (b.is_error) j["isError"] = true;
  if (!b.status.empty()) j["status"] = b.status;
  j["timestamp"] = b.timestamp;
  // Zero stands for unset in these two, whereas timestamp is written even when it is 0.
  if (b.started_at != 0) j["startedAt"] = b.started_at;
  if (b.completed_at != 0) j["completedAt"] = b.completed_at;
  j["createdAt"] = time_json(b.created_at);
  return j;
}

}  // namespace orbana::model
