/*
 * Builds thread messages from a refusal note or a waiting post, and writes both stored and waiting
 * messages as JSON.
 */
#include "model/message.h"

namespace orbana::model {

// The id and creation time keep their defaults; the note takes just the thread from the answered
// message and does not set reply_to.
Message not_answered_note(const Message& answered, std::string why) {
  Message note;
  note.thread_id = answered.thread_id;
  note.role = MessageRole::Agent;
  note.content = std::move(why);
  note.message_type = message_type::kText;
  // The metadata becomes an object such as {"notice": "not_answered", "answers": "<id>"}, stored
  // as text because the field holds raw JSON.
  note.metadata =
      dump_json(Json{{message_meta::kNotice, message_meta::kNotAnswered}, {"answers", answered.id.to_string()}});
  return note;
}

Message WaitingMessage::message() const {
  Message m;
  m.id = id;
  m.thread_id = thread_id;
  m.role = MessageRole::User;
  m.agent_id = author;
  m.content = content;
  m.message_type = message_type::kText;
  m.created_at = created_at;
  return m;
}

Json to_json(const WaitingMessage& w) {
  Json j = Json::object();
  j["id"] = w.id.to_string();
  j["threadId"] = w.thread_id.to_string();
  j["authorId"] = w.author;
  j["content"] = w.content;
  j["bytes"] = w.bytes;
  j["createdAt"] = time_json(w.created_at);
  return j;
}

Json to_json(const Message& m) {
  Json j = Json::object();
  j["id"] = m.id.to_string();
  j["threadId"] = m.thread_id.to_string();
  j["role"] = to_text(m.role);
  if (!m.agent_id.empty()) j["agentId"] = m.agent_id;
  j["content"] = m.content;
  // A text that is present but not valid JSON still gives the key, with null as its value;
  // metadata below behaves the same way.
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
