#include "model/message.h"

namespace orbana::model {

Json to_json(const Message& m) {
  Json j = Json::object();
  j["id"] = m.id.to_string();
  j["threadId"] = m.thread_id.to_string();
  j["role"] = to_text(m.role);
  if (!m.agent_id.empty()) j["agentId"] = m.agent_id;
  j["content"] = m.content;
  if (!raw_json_empty(m.content_blocks)) j["contentBlocks"] = raw_json_value(*m.content_blocks);
  j["messageType"] = m.message_type;
  if (!raw_json_empty(m.metadata)) j["metadata"] = raw_json_value(*m.metadata);
  j["createdAt"] = time_json(m.created_at);
  if (!m.mentions.empty()) j["mentions"] = to_json_array(m.mentions);
  if (m.mentions_user) j["mentionsUser"] = true;
  if (!m.origin.empty()) j["origin"] = m.origin;
  if (m.reply_to) j["replyTo"] = m.reply_to->to_string();
  return j;
}

}  // namespace orbana::model
