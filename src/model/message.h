#pragma once
// A message of a thread (table `messages`), from the person ("user") or an
// agent ("agent").

#include <cstdint>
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

// The note a thread gets when no agent will answer `answered`: an agent
// message whose content is `why`, marked "not_answered" and naming the
// message it is about. The one way such a note is made.
Message not_answered_note(const Message& answered, std::string why);

// A person's message (or a chat text) waiting for its thread's turn (table
// `waiting_messages`). It becomes the thread message `id` at its turn;
// `kept` is false for a chat text, which never becomes a thread message.
struct WaitingMessage {
  Uuid id;
  Uuid thread_id;
  std::int64_t seq = 0;  // the thread's order, oldest first
  std::string author;    // the message's agentId: the person who typed it
  std::string content;   // its first characters only, in a list read without texts
  std::int64_t bytes = 0;
  bool kept = true;
  Time created_at{};

  // The thread message it becomes at its turn.
  Message message() const;
};

// id, threadId, authorId, content, bytes, createdAt.
Json to_json(const WaitingMessage& w);

// id, threadId, role, agentId?, content, contentBlocks?, messageType,
// metadata?, createdAt, mentions?, mentionsUser?, origin?, replyTo? ("?" =
// left out when absent, empty or false).
Json to_json(const Message& m);
inline void to_json(Json& j, const Message& m) { j = to_json(m); }

}  // namespace orbana::model
