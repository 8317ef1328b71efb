/*
 * Writes a chat session as JSON, leaving out the user's id, the user's name and the last message
 * time when they are not set.
 */
#include "model/im_session.h"

namespace orbana::model {

Json to_json(const IMSession& s) {
  Json j = Json::object();
  j["id"] = s.id.to_string();
  j["platform"] = s.platform;
  j["chatId"] = s.chat_id;
  j["chatType"] = s.chat_type;
  j["threadId"] = s.thread_id.to_string();
  j["projectId"] = s.project_id.to_string();
  if (!s.user_id.empty()) j["userId"] = s.user_id;
  if (!s.user_name.empty()) j["userName"] = s.user_name;
  // The key is missing, not null, before a first message.
  if (s.last_message_at) j["lastMessageAt"] = time_json(*s.last_message_at);
  j["isActive"] = s.is_active;
  j["createdAt"] = time_json(s.created_at);
  j["updatedAt"] = time_json(s.updated_at);
  return j;
}

}  // namespace orbana::model
