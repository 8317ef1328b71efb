#pragma once
// A message of a thread (table `messages`), from the person ("user") or an
// agent ("agent").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "model/enums.h"
#include "model/json_forms.h"

namespace orbana::model {

struct Message {
  Uuid id;
  Uuid thread_id;
  MessageRole role = MessageRole::User;
  std::string agent_id;  // empty for none
  std::string content;
  std::optional<std::string> content_blocks;  // raw JSON array of rendered blocks
  std::string message_type;                   // message_type
  std::optional<std::string> metadata;        // raw JSON object
  Time created_at{};
  std::vector<std::string> mentions;  // ids of the mentioned agent role configurations
  bool mentions_user = false;         // never stored
  std::string origin;                 // "callback" for messages posted by agent processes
  std::optional<Uuid> reply_to;
};

// What a message's metadata says about the kind of message it is, beside
// the author's name and role.
namespace message_meta {
// A note the server writes into a thread for the person; its value says
// which kind, the content says it in words.
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kHandoffRefused = "handoff_refused";
inline constexpr std::string_view kHandoffFailed = "handoff_failed";
inline constexpr std::string_view kNotAnswered = "not_answered";
// The text a run kept although it did not complete: the run's final
// status ("failed", "cancelled" or "interrupted").
inline constexpr std::string_view kRunStatus = "runStatus";
}  // namespace message_meta

// id, threadId, role, agentId?, content, contentBlocks?, messageType,
// metadata?, createdAt, mentions?, mentionsUser?, origin?, replyTo? ("?" =
// left out when absent, empty or false).
Json to_json(const Message& m);
inline void to_json(Json& j, const Message& m) { j = to_json(m); }

}  // namespace orbana::model
