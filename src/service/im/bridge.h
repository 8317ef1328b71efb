#pragma once
// The IM bridge: joins chats of a messaging platform to threads, both ways.
//
// Inbound, a chat text (from the event listener or the webhook route) is
// bound to the chat's thread, created on the chat's first message as
// "IM Session <chat id>" without a project, and starts an agent run there
// through the spawner (the engine's user-message dispatch). A
// platform may deliver one message more than once (a repeated event, or the
// same event posted again): a message id among the recent ones (RecentIds)
// is ignored. Only messages the allow lists admit are remembered.
// A chat whose thread was deleted starts a new thread with its next
// message, as its first message did (the old session is marked inactive).
// A message that starts nothing because of an error (no thread, no agent
// to run) is answered in the chat with the reason.
// Outbound, the bridge is a chunk listener of the engine: for threads that
// belong to a chat, text, tool and error chunks grow one reply card per
// invocation (a tool result line names the tool its call named), and the
// run's final "status" chunk ("completed", "failed", "stopped") finalizes
// it with a last line saying how the run ended: completed, failed (with
// its reason), cancelled or interrupted, read from the stored invocation.
// When a card cannot be created, the invocation's texts are kept and sent
// as one plain text at its end; a run that ends with no card content (one
// that never started its tool) is told as one plain text too.
//
//   im::IMBridgeService bridge({.session_repo = &sessions, .thread_repo = &threads,
//                               .spawner = spawn, .session_lock = &locks, .logger = logger});
//   bridge.register_adapter(adapter, delivery);
//   engine.add_chunk_listener([&](auto&&... a) { bridge.on_agent_chunk(a...); });
//
// Threads: messages of one chat are handled one after another (SessionLock,
// keyed by the chat id), other chats in parallel; the lock covers the
// session lookup or creation and the dispatch, not the run. Chunks may
// arrive from any thread; the first chunks of an invocation share one card
// state, and its card is created once while later callers wait.
//
// Which thread belongs to a chat is cached per thread, misses included:
// sessions are only ever created here (which fills the cache) and never
// removed (an ended session still names its chat), so a thread outside
// every chat costs one lookup in its life, not one per chunk.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/im_session.h"
#include "service/agent/adapter.h"
#include "service/im/adapter.h"
#include "service/im/delivery.h"
#include "service/im/inbound.h"
#include "service/im/recent_ids.h"
#include "service/im/session_lock.h"

namespace orbana::repo {
class AgentInvocationRepository;
class IMSessionRepository;
class ThreadRepository;
}  // namespace orbana::repo

namespace orbana::im {

// Starts a run in a thread for a person's message (the engine's
// user-message dispatch): nothing starts, and no error, while the thread
// has a run.
using AgentSpawner = std::function<Status(const ContextPtr&, const Uuid& thread_id, std::string_view text)>;

struct BridgeDeps {
  const repo::IMSessionRepository* session_repo = nullptr;
  const repo::ThreadRepository* thread_repo = nullptr;
  // Where a run's ending is read for its card; null: the status chunk
  // alone tells it (no reason, "stopped" told as cancelled).
  const repo::AgentInvocationRepository* invocation_repo = nullptr;
  AgentSpawner spawner;                 // empty: inbound messages fail
  SessionLock* session_lock = nullptr;  // required
  std::shared_ptr<log::Logger> logger;  // null: discards
  // Non-empty lists admit only the chats or senders they name.
  std::vector<std::string> allowed_chat_ids;
  std::vector<std::string> allowed_sender_ids;
};

class IMBridgeService final : public InboundMessageHandler {
 public:
  // With both allow-lists empty, warns once that every chat and sender may
  // start agents.
  explicit IMBridgeService(BridgeDeps deps);

  // Stores both under the adapter's platform key, replacing an earlier
  // pair; does nothing when either is missing.
  void register_adapter(std::shared_ptr<IMAdapter> adapter, std::shared_ptr<DeliveryService> delivery);

  // Empty text: success, nothing done. A message id handled lately, or a
  // chat or sender outside a set allow-list: success, nothing done. Errors
  // (all but the first also told in the chat): "orchestrator is nil",
  // "repositories are not initialized", "failed to create thread: <cause>",
  // "failed to create im session: <cause>", "failed to end im session:
  // <cause>", "failed to find thread: <cause>" (the store could not say
  // whether the chat's thread exists), "failed to spawn agent for inbound
  // message <message id>: <cause>".
  Status handle_inbound_message(const ContextPtr& ctx, std::string_view platform, std::string_view chat_id,
                                std::string_view chat_type, std::string_view user_id, std::string_view user_name,
                                std::string_view message_id, std::string_view text) override;

  // The engine's chunk listener. Failures are logged, never returned.
  void on_agent_chunk(const Uuid& thread_id, const Uuid& invocation_id, const agent::Chunk& chunk,
                      const std::string& agent_id, const std::string& agent_name);

  // Invocations with card content not yet finalized.
  std::size_t open_invocations() const;

 private:
  struct InvocationCard;
  struct ChatOf {
    std::string platform;
    std::string chat_id;
  };

  bool admitted(std::string_view chat_id, std::string_view user_id) const;
  Result<model::IMSession> get_or_create_session(const ContextPtr& ctx, std::string_view platform,
                                                 std::string_view chat_id, std::string_view chat_type,
                                                 std::string_view user_id, std::string_view user_name);
  // Whether the session's thread still exists; an error when the store
  // cannot say.
  Result<bool> thread_exists(const ContextPtr& ctx, const Uuid& thread_id) const;
  // Tells the chat that its message started nothing, and why.
  void tell_not_started(std::string_view platform, std::string_view chat_id, const Error& why);
  std::optional<ChatOf> chat_of(const Uuid& thread_id);
  RunEnding ending_of(const Uuid& invocation_id, std::string_view status) const;
  void remember(const Uuid& thread_id, std::optional<ChatOf> chat);
  std::shared_ptr<IMAdapter> adapter_for(const std::string& platform) const;
  std::shared_ptr<InvocationCard> card_for(const Uuid& invocation_id);
  void handle_text_chunk(IMAdapter& adapter, const std::string& chat_id, const Uuid& invocation_id,
                         const std::string& agent_name, std::string_view text);
  void handle_status_complete(IMAdapter& adapter, const std::string& chat_id, const Uuid& invocation_id,
                              const std::string& agent_name, const RunEnding& ending);
  log::Logger& logger() const { return *logger_; }

  const BridgeDeps deps_;
  const std::shared_ptr<log::Logger> logger_;
  const std::unordered_set<std::string> allowed_chats_;
  const std::unordered_set<std::string> allowed_senders_;
  RecentIds seen_messages_;
  RecentIds ended_invocations_;  // an ending is told once

  mutable std::shared_mutex mu_;  // the two tables below
  std::unordered_map<std::string, std::shared_ptr<IMAdapter>> adapters_;
  std::unordered_map<std::string, std::shared_ptr<DeliveryService>> delivery_;

  mutable std::shared_mutex chats_mu_;
  std::unordered_map<Uuid, std::optional<ChatOf>> chats_;  // by thread id; nullopt: no chat

  mutable std::mutex cards_mu_;
  std::unordered_map<Uuid, std::shared_ptr<InvocationCard>> cards_;  // by invocation id
};

}  // namespace orbana::im
