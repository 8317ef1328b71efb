/*
 * Stores a thread's messages and reads them back, and brings in an agent run when a user posts.
 * create sends a user's message to create_with_run if a spawner is set, and otherwise stores it
 * directly; post_from_agent stores what an agent posts itself. Agent messages are announced as
 * events, but only once the store has succeeded. The spawner is held in an atomic pointer that may
 * be null, so each method that uses it loads it once and works with that copy. The remaining
 * methods pass their queries on to the repository.
 */
#include "service/message/service.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "db/database.h"
#include "model/enums.h"
#include "events/service_events.h"

namespace orbana::message {

namespace {

constexpr std::string_view kNotWaitingText = "该消息不在等待中（已开始处理或已撤回）";
constexpr std::string_view kSpawnWarning = "[WARN] Failed to spawn agent for user message: ";

// Zero or a negative limit means the default; a positive one is passed on as it is, with no upper
// bound here.
std::int64_t effective_limit(std::int64_t limit) { return limit <= 0 ? Service::kDefaultLimit : limit; }

// One write, so lines of tasks running side by side never interleave.
void warn_spawn_failed(std::string_view cause) {
  std::string line;
  line.reserve(kSpawnWarning.size() + cause.size() + 1);
  line.append(kSpawnWarning).append(cause).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void warn_note_failed(std::string_view cause) {
  const std::string line = "[WARN] Failed to store the unanswered message's note: " + std::string(cause) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// For a user's message with a spawner set, everything from the thread check to the store is left
// to create_with_run. With skip_agent_trigger, another role or no spawner, the message is stored
// here and posted is not touched.
Result<model::Message> Service::create(const ContextPtr& ctx, const Uuid& thread_id, model::MessageRole role,
                                       std::string_view agent_id, std::string_view content,
                                       bool skip_agent_trigger, Posted* posted) const {
  model::Message m;
  m.thread_id = thread_id;
  m.role = role;
  m.agent_id = agent_id;
  m.content = content;
  m.message_type = model::message_type::kText;
  if (role == model::MessageRole::User && !skip_agent_trigger) {
    if (auto* spawner = spawner_.load(std::memory_order_acquire)) {
      return create_with_run(*spawner, ctx, std::move(m), posted);
    }
  }
  if (threads_ != nullptr) {
    if (auto t = threads_->find_by_id(ctx, thread_id); !t) {
      // Only a missing thread is turned into the coded error; any other lookup failure goes back
      // unchanged, so a store fault is not reported as a missing thread.
      if (!is_not_found(t.error())) return tl::unexpected(t.error());
      return tl::unexpected(Error(ErrorKind::NotFound, "thread not found", &agent::kNoSuchThread));
    }
  }
  if (auto s = repo_.create(ctx, m); !s) return tl::unexpected(s.error());
  if (role == model::MessageRole::Agent) announce(m, /*callback_post=*/false);
  return m;
}

// Offers the message to the spawner first and acts on the outcome in a fixed order: waiting,
// landed, tried, then stored alone. The order matters because a failed status means something
// different in each: a warning once landed, the caller's error once tried.
Result<model::Message> Service::create_with_run(AgentSpawner& spawner, const ContextPtr& ctx, model::Message m,
                                                Posted* posted) const {
  // The run has a context of its own; this one bounds only the post's
  // store work, busy waits included, by one deadline.
  ScopedContext post(ctx, kPostStoreDeadline);
  // The id and time it keeps should it wait for its turn.
  m.id = Uuid::random();
  m.created_at = clock_.now();
  // Copied before the spawner can run the store callback, which is handed m itself, so a waiting
  // message is returned as it was before any insert.
  const model::Message waiting_form = m;
  agent::WithRun with;
  // Dated before its run is: a reply kept from a cut-off run is dated at
  // the run's start and must follow the message it answers.
  with.store = [&](db::Executor& tx, const ContextPtr& c) { return repo_.insert(tx, c, m); };
  // This points to a local, and the store callback above captures m by reference, so neither may
  // be used after this function returns.
  with.waits_as = &waiting_form;
  agent::SpawnOutcome spawned = spawner.spawn_agent_for_user_message(post, m.thread_id, m.content, std::move(with));
  if (spawned.waiting) {
    if (posted != nullptr) posted->waiting = std::move(spawned.waiting);
    return waiting_form;
  }
  if (spawned.landed) {
    // Stored with its run; what failed came after (the engine going down).
    if (!spawned.status) warn_spawn_failed(spawned.status.error().message());
    return m;
  }
  // The transaction that held the message was tried and did not land. The error goes back to the
  // caller and the message is not stored alone below.
  if (spawned.tried) {
    if (!spawned.status) return tl::unexpected(spawned.status.error());
    // Reached when the outcome is tried, not landed and yet carries no error, which leaves no
    // cause to pass on.
    return fail(ErrorKind::Internal, "the run's transaction neither failed nor committed");
  }
  // Without a thread the message has nowhere to go. Other spawn failures fall through: the message
  // is still stored and the cause is only logged.
  if (!spawned.status && spawned.status.error().has_code(agent::kNoSuchThread)) {
    return tl::unexpected(spawned.status.error());
  }
  // No run was due, or none could be picked: the message stands alone.
  if (auto s = repo_.create(post, m); !s) return tl::unexpected(s.error());
  if (!spawned.status) warn_spawn_failed(spawned.status.error().message());
  // The note goes in after the message it refers to. It reads the reason before the next step
  // moves that text into posted.
  if (!spawned.unanswered.empty()) {
    note_unanswered(post, m, spawned.unanswered);
    if (posted != nullptr) posted->notice = std::move(spawned.unanswered);
  }
  return m;
}

// Stores a note giving the reason the message got no answer, then announces it. A failed store is
// only logged, because the user's message is already in and its post must not be reported as
// failed.
void Service::note_unanswered(const ContextPtr& ctx, const model::Message& m, const std::string& why) const {
  model::Message note = model::not_answered_note(m, why);
  if (auto s = repo_.create(ctx, note); !s) {
    warn_note_failed(s.error().message());
    return;
  }
  announce(note, /*callback_post=*/false);
}

// Stores and announces a message an agent posts itself. It neither looks up the thread first nor
// asks the spawner for a run, so mentions are only recorded and announced here.
Result<model::Message> Service::post_from_agent(const ContextPtr& ctx, AgentPost post) const {
  model::Message m;
  m.thread_id = post.thread_id;
  m.role = model::MessageRole::Agent;
  m.agent_id = std::move(post.role_id);
  m.content = std::move(post.content);
  m.mentions = std::move(post.mentions);
  m.origin = "callback";
  m.reply_to = post.reply_to;
  if (auto s = repo_.create(ctx, m); !s) return tl::unexpected(s.error());
  announce(m, /*callback_post=*/true);
  return m;
}

// Sends the stored message as an event, or does nothing when no event sink is set. It copies id
// and time from m, so it must be called after the store.
void Service::announce(const model::Message& m, bool callback_post) const {
  if (events_ == nullptr) return;
  events::AgentMessage event;
  event.thread_id = m.thread_id;
  event.timestamp_ms = unix_millis(m.created_at);
  event.message_id = m.id;
  event.agent_id = m.agent_id;
  event.content = m.content;
  // Set only for an agent's own posts, even when the mentions are empty, so a listener can tell
  // them from other agent messages.
  if (callback_post) event.callback_post = events::AgentMessage::CallbackPost{m.mentions};
  events_->agent_message(event);
}

Result<std::vector<model::WaitingMessage>> Service::waiting(const ContextPtr& ctx, const Uuid& thread_id) const {
  auto* spawner = spawner_.load(std::memory_order_acquire);
  // With no spawner nothing can be waiting, so the answer is an empty list and not an error.
  if (spawner == nullptr) return std::vector<model::WaitingMessage>{};
  return spawner->waiting_messages(ctx, thread_id);
}

Status Service::take_back(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id) const {
  auto* spawner = spawner_.load(std::memory_order_acquire);
  // Without a spawner there is no queue to take from, so the caller gets NotFound with the text
  // for a message that is no longer waiting.
  if (spawner == nullptr) return fail(ErrorKind::NotFound, std::string(kNotWaitingText));
  return spawner->take_back_waiting(ctx, thread_id, message_id);
}

Result<std::vector<model::Message>> Service::get_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id,
                                                              std::int64_t limit) const {
  return repo_.find_by_thread_id(ctx, thread_id, effective_limit(limit));
}

Result<std::vector<model::Message>> Service::get_by_thread_id_before_cursor(const ContextPtr& ctx,
                                                                            const Uuid& thread_id,
                                                                            std::string_view cursor,
                                                                            std::int64_t limit) const {
  return repo_.find_by_thread_id_before_cursor(ctx, thread_id, cursor, effective_limit(limit));
}

Result<std::vector<Uuid>> Service::get_page_ids(const ContextPtr& ctx, const Uuid& thread_id,
                                                std::int64_t limit) const {
  // The id pages put the limit through page_limit, not the effective_limit used for whole
  // messages.
  return repo_.find_page_ids(ctx, thread_id, page_limit(limit));
}

Result<std::vector<Uuid>> Service::get_page_ids_before_cursor(const ContextPtr& ctx, const Uuid& thread_id,
                                                              std::string_view cursor, std::int64_t limit) const {
  return repo_.find_page_ids_before_cursor(ctx, thread_id, cursor, page_limit(limit));
}

Result<std::optional<model::Message>> Service::get_in_thread(const ContextPtr& ctx, const Uuid& thread_id,
                                                             const Uuid& id) const {
  return repo_.find_in_thread(ctx, thread_id, id);
}

Result<std::int64_t> Service::get_message_count(const ContextPtr& ctx, const Uuid& thread_id) const {
  return repo_.count_by_thread_id(ctx, thread_id);
}

Result<std::vector<model::Message>> Service::get_mentions_of_role(const ContextPtr& ctx, const Uuid& thread_id,
                                                                  std::string_view role_id,
                                                                  std::int64_t limit) const {
  // The limit goes through unchanged here, so zero or a negative value does not become the default
  // as it does in get_by_thread_id.
  return repo_.find_mentions_for_agent(ctx, thread_id, role_id, limit);
}

}  // namespace orbana::message
