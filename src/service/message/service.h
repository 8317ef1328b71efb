#pragma once
// The messages of a conversation thread, and the point where a person's
// message turns into agent work: the message is stored, the spawner stores
// the run that answers it, and only then is the message acknowledged, so a
// server that dies after answering leaves a run the next start can end
// visibly. The agent itself works in the background.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "model/message.h"
#include "repo/message_repository.h"

namespace orbana::events {
class ServiceEvents;
}

namespace orbana::message {

// Picks the agent that answers a person's message and starts its run.
class AgentSpawner {
 public:
  virtual ~AgentSpawner() = default;
  virtual Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                              std::string_view message) = 0;
};

// Makes any object with a matching spawn_agent_for_user_message (the
// engine) a spawner, without that type knowing this module.
template <class Target>
class SpawnerOf final : public AgentSpawner {
 public:
  explicit SpawnerOf(Target& target) : target_(target) {}
  Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                      std::string_view message) override {
    return target_.spawn_agent_for_user_message(ctx, thread_id, message);
  }

 private:
  Target& target_;
};

class Service {
 public:
  // A list limit of zero or less means this many.
  static constexpr std::int64_t kDefaultLimit = 10;

  // `events` may be null: then nothing is announced.
  Service(const repo::MessageRepository& repo, events::ServiceEvents* events) : repo_(repo), events_(events) {}

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set once at start-up, before requests arrive; null unsets. The spawner
  // must outlive the service.
  void set_agent_spawner(AgentSpawner* spawner) { spawner_.store(spawner, std::memory_order_release); }

  // Stores a "text" message. An "agent" message is then announced to the
  // thread as "agent_message"; a "user" message, unless `skip_agent_trigger`,
  // is handed to the spawner before this returns, under a context of its
  // own (the run outlives the request); the spawner stores the run's record
  // and starts it without waiting for it. The insert's error unchanged,
  // with nothing announced or started. A spawner failure never reaches the
  // caller: it is one "[WARN] ..." line on stderr.
  Result<model::Message> create(const ContextPtr& ctx, const Uuid& thread_id, model::MessageRole role,
                                std::string_view agent_id, std::string_view content, bool skip_agent_trigger) const;

  // A message an agent role posted from its process (through its
  // callback): stored with its mentions, origin "callback" and the message
  // it answers, then announced to the thread as "agent_message" with origin
  // and mentions. No agent is started here. The insert's error unchanged,
  // with nothing announced.
  struct AgentPost {
    Uuid thread_id{};
    std::string role_id{};  // the posting agent role
    std::string content{};
    std::vector<std::string> mentions{};  // agent role ids
    std::optional<Uuid> reply_to{};
  };
  Result<model::Message> post_from_agent(const ContextPtr& ctx, AgentPost post) const;

  // The thread's newest `limit` messages, oldest first.
  Result<std::vector<model::Message>> get_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id,
                                                       std::int64_t limit) const;
  // The thread's newest `limit` messages created strictly before the cursor
  // message (of any thread), oldest first. An unknown cursor fails with
  // "cursor message not found: <cause>".
  Result<std::vector<model::Message>> get_by_thread_id_before_cursor(const ContextPtr& ctx, const Uuid& thread_id,
                                                                     std::string_view cursor,
                                                                     std::int64_t limit) const;
  Result<std::int64_t> get_message_count(const ContextPtr& ctx, const Uuid& thread_id) const;
  // The thread's newest `limit` messages that mention the agent role,
  // newest first.
  Result<std::vector<model::Message>> get_mentions_of_role(const ContextPtr& ctx, const Uuid& thread_id,
                                                           std::string_view role_id, std::int64_t limit) const;

 private:
  void announce(const model::Message& m, bool callback_post) const;
  void start_spawn(AgentSpawner& spawner, const model::Message& m) const;

  const repo::MessageRepository& repo_;
  events::ServiceEvents* const events_;
  std::atomic<AgentSpawner*> spawner_{nullptr};
};

}  // namespace orbana::message
