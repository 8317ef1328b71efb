#pragma once
// The messages of a conversation thread, and the point where a person's
// message turns into agent work: the spawner stores the message together
// with the run that answers it, in one transaction, and only then is the
// message acknowledged. A message acknowledged therefore has its run, or
// waits in the thread's waiting list in the store (the thread was busy; it
// becomes a thread message with its run at its turn), or has a note in the
// thread that says why no agent answers it; a store that refuses the run
// stores no message either. A message to a thread that is not there (never
// was, or was deleted) is refused and stores nothing. The agent itself
// works in the background.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "model/message.h"
#include "repo/message_repository.h"
#include "repo/thread_repository.h"
#include "service/agent/spawn_request.h"

namespace orbana::events {
class ServiceEvents;
}

namespace orbana::message {

// Picks the agent that answers a person's message and starts its run,
// storing `with` in the transaction that stores the run's pending record,
// or keeps the message in the thread's waiting list (agent::WithRun). When
// it fails before either, the outcome's `tried` stays unset and nothing of
// `with` is stored.
class AgentSpawner {
 public:
  virtual ~AgentSpawner() = default;
  virtual agent::SpawnOutcome spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                           std::string_view message, agent::WithRun with) = 0;
  // The thread's waiting messages, oldest first, with their texts.
  virtual Result<std::vector<model::WaitingMessage>> waiting_messages(const ContextPtr& ctx,
                                                                      const Uuid& thread_id) = 0;
  // Takes a waiting message back; NotFound (text for the person) when it
  // no longer waits.
  virtual Status take_back_waiting(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id) = 0;
};

// Makes any object with a matching spawn_agent_for_user_message (the
// engine) a spawner, without that type knowing this module.
template <class Target>
class SpawnerOf final : public AgentSpawner {
 public:
  explicit SpawnerOf(Target& target) : target_(target) {}
  agent::SpawnOutcome spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                   std::string_view message, agent::WithRun with) override {
    return target_.spawn_agent_for_user_message(ctx, thread_id, message, std::move(with));
  }
  Result<std::vector<model::WaitingMessage>> waiting_messages(const ContextPtr& ctx, const Uuid& thread_id) override {
    return target_.waiting_messages(ctx, thread_id);
  }
  Status take_back_waiting(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id) override {
    return target_.take_back_waiting(ctx, thread_id, message_id);
  }

 private:
  Target& target_;
};

class Service {
 public:
  // A list limit of zero or less means this many.
  static constexpr std::int64_t kDefaultLimit = 10;
  // A larger limit means this many: a page is read and answered a message
  // at a time, but each may be tens of megabytes.
  static constexpr std::int64_t kMaxLimit = 100;
  // `limit` as the page reads take it: 1 to kMaxLimit.
  static std::int64_t page_limit(std::int64_t limit) {
    return limit <= 0 ? kDefaultLimit : limit > kMaxLimit ? kMaxLimit : limit;
  }

  // `events` may be null: then nothing is announced. `threads` may be null:
  // then a message the spawner does not see is stored without a look at
  // its thread.
  Service(const repo::MessageRepository& repo, events::ServiceEvents* events,
          const repo::ThreadRepository* threads = nullptr, const Clock& clock = Clock::system())
      : repo_(repo), events_(events), threads_(threads), clock_(clock) {}

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set once at start-up, before requests arrive; null unsets. The spawner
  // must outlive the service.
  void set_agent_spawner(AgentSpawner* spawner) { spawner_.store(spawner, std::memory_order_release); }

  // Everything a person's post waits on in the store shares this deadline.
  static constexpr std::chrono::seconds kPostStoreDeadline{5};

  // What a person's post came to, beside the stored message.
  struct Posted {
    // Why no agent will answer it, as the note in the thread says; empty
    // when one will.
    std::string notice;
    // Where it waits, when it waits for the thread's turn.
    std::optional<agent::WaitingPlace> waiting;
  };

  // Stores a "text" message. An "agent" message is then announced to the
  // thread as "agent_message". A "user" message, unless
  // `skip_agent_trigger`, goes to the spawner, which stores it with the
  // run it starts (the run outlives the request: it has a context of its
  // own) or keeps it waiting for the thread's turn; when no run is due it
  // is stored alone. Errors, with nothing stored, announced or started:
  // NotFound (agent::kNoSuchThread) when the thread is not there; Conflict
  // (repo::kWaitingFull) when the thread's waiting list is full; the
  // insert's error unchanged, a store that refuses the run's transaction
  // included. Any other spawner failure never reaches the caller: the
  // message is stored alone and the failure is one "[WARN] ..." line on
  // stderr. A message no agent will answer (it addresses a role that
  // cannot get it) is followed in the thread by a "not_answered" note,
  // announced; a note the store refuses is logged on stderr. `posted`,
  // when given, receives the notice and the waiting place.
  Result<model::Message> create(const ContextPtr& ctx, const Uuid& thread_id, model::MessageRole role,
                                std::string_view agent_id, std::string_view content, bool skip_agent_trigger,
                                Posted* posted = nullptr) const;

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

  // The thread's waiting messages, oldest first (the next to run first),
  // with their texts; none without a spawner.
  Result<std::vector<model::WaitingMessage>> waiting(const ContextPtr& ctx, const Uuid& thread_id) const;
  // Takes a waiting message back: it is never answered nor history, and
  // the thread's pages hear the list change. NotFound (text for the
  // person) when it no longer waits.
  Status take_back(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id) const;

  // The thread's newest `limit` messages, oldest first.
  Result<std::vector<model::Message>> get_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id,
                                                       std::int64_t limit) const;
  // The thread's newest `limit` messages created strictly before the cursor
  // message (of any thread), oldest first. An unknown cursor fails with
  // "cursor message not found: <cause>".
  Result<std::vector<model::Message>> get_by_thread_id_before_cursor(const ContextPtr& ctx, const Uuid& thread_id,
                                                                     std::string_view cursor,
                                                                     std::int64_t limit) const;
  // The ids of the messages of those two pages, oldest first, and each
  // message of the thread by its id (none when it is not there): a page
  // read a message at a time.
  Result<std::vector<Uuid>> get_page_ids(const ContextPtr& ctx, const Uuid& thread_id, std::int64_t limit) const;
  Result<std::vector<Uuid>> get_page_ids_before_cursor(const ContextPtr& ctx, const Uuid& thread_id,
                                                       std::string_view cursor, std::int64_t limit) const;
  Result<std::optional<model::Message>> get_in_thread(const ContextPtr& ctx, const Uuid& thread_id,
                                                      const Uuid& id) const;
  Result<std::int64_t> get_message_count(const ContextPtr& ctx, const Uuid& thread_id) const;
  // The thread's newest `limit` messages that mention the agent role,
  // newest first.
  Result<std::vector<model::Message>> get_mentions_of_role(const ContextPtr& ctx, const Uuid& thread_id,
                                                           std::string_view role_id, std::int64_t limit) const;

 private:
  void announce(const model::Message& m, bool callback_post) const;
  Result<model::Message> create_with_run(AgentSpawner& spawner, const ContextPtr& ctx, model::Message m,
                                         Posted* posted) const;
  // Stores and announces the note that says why `m` goes unanswered.
  void note_unanswered(const ContextPtr& ctx, const model::Message& m, const std::string& why) const;

  const repo::MessageRepository& repo_;
  events::ServiceEvents* const events_;
  const repo::ThreadRepository* const threads_;
  const Clock& clock_;
  std::atomic<AgentSpawner*> spawner_{nullptr};
};

}  // namespace orbana::message
