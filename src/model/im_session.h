#pragma once
// The link between a chat of an instant-messaging platform and a thread
// (table `im_sessions`).

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "model/json_forms.h"

namespace orbana::model {

struct IMSession {
  Uuid id;
  std::string platform;  // im_platform
  std::string chat_id;
  std::string chat_type;
  Uuid thread_id;
  Uuid project_id;
  std::string user_id;
  std::string user_name;
  std::optional<Time> last_message_at;
  bool is_active = false;
  Time created_at{};
  Time updated_at{};
};

// A reply card a chat shows while its run goes (table `im_cards`): kept
// from the card's creation until its last line is written. A notice (a
// text the chat is told of its messages) is kept the same way until the
// chat has it, under an id of its own in place of a run's.
struct IMCard {
  Uuid invocation_id;
  std::string platform;
  std::string chat_id;
  std::string card_id;
  std::string agent_name;  // the card's title; empty card id: the reply goes as a plain text
  Time created_at{};
  std::int64_t tries = 0;  // finishing tries the chat tool did not take
  std::string notice;      // non-empty: a notice, told as this text
  std::optional<Time> next_try_at{};  // not tried before this; none: at the next pass
};

// id, platform, chatId, chatType, threadId, projectId, userId?, userName?,
// lastMessageAt?, isActive, createdAt, updatedAt.
Json to_json(const IMSession& s);

}  // namespace orbana::model
