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
// A chat whose thread was deleted (before its message, or while the
// message was on its way) starts a new thread with that message, as its
// first message did (the old session is marked inactive), and is told
// once that the new thread carries none of the old one's history. The
// chat is told what became of a message that started no run at once: its
// place when it waits behind a run, why when it starts nothing (the reason
// without the server's paths), and, through the engine's notices, why a
// waiting message was dropped at its turn.
// Outbound, the bridge is a chunk listener of the engine: for threads that
// belong to a chat, text, tool and error chunks grow one reply card per
// invocation (a tool result line names the tool its call named), and the
// run's final "status" chunk ("completed", "failed", "stopped") finalizes
// it with a last line saying how the run ended: completed, failed (with
// its reason), cancelled (with "会话已删除" when its thread went) or
// interrupted, read from the stored invocation; a run that stopped to wait
// for the answer to its question ends "waiting for your answer". A question
// is put in the card with its options, who asks and how to answer it (a
// reply in the chat); when it ends unanswered, the card or a text says so.
// When a card cannot be created, the invocation's texts are kept and sent
// as one plain text at its end; a run that ends with no card content (one
// that never started its tool) is told as one plain text too.
// Each reply is kept in the store (IMCardRepository) until its last line
// reached the chat: a card from its creation, a reply without a card once
// its text was refused. A card left unfinished (its run cut off by a stop
// or a crash, or its last text refused by the chat tool) is finished by
// finish_left_cards(), which the server runs off its start path once the
// start-up repair has stored the cut-off runs' endings, and again now and
// then: its text rebuilt from its run's stored blocks, with its run's
// stored ending. What a chat is owed (a card, a reply without one, a
// notice) is kept until the tool takes it or it is kLeftCardMaxAge old,
// however long the tool is down: a refused row waits before its next try,
// the wait growing with each refusal up to kLeftCardLongestWait. A reply's
// row is kept before its card is made and names the card as soon as the
// card is in the chat, so a kill while the card is made leaves a card (or a
// reply to send as a text) that the next start finishes. A chat
// reads its replies' endings in the order of its runs: before a run's card
// is finished, the cards the chat's earlier runs left are tried first.
//
//   im::IMBridgeService bridge({.session_repo = &sessions, .thread_repo = &threads,
//                               .spawner = spawn, .session_lock = &locks, .logger = logger});
//   bridge.register_adapter(adapter, delivery);
//   engine.add_chunk_listener([&](auto&&... a) { bridge.on_agent_chunk(a...); });
//   engine.add_notice_listener([&](const auto& n) { bridge.on_notice(n); });
//   engine.after_repair([&] { left_cards_job.run_now(); });  // finish_left_cards(bounded ctx)
//
// Threads: messages of one chat are handled one after another (SessionLock,
// keyed by the chat id), other chats in parallel; the lock covers the
// session lookup or creation and the dispatch, not the run. Chunks and
// notices may arrive from any thread and return at once, never waiting on
// the chat tool: what reaches the chat is done on the bridge's own workers
// (BridgeDeps::workers), one lane per chat, so a chat reads its replies and
// notices in the order they came and a hung tool holds up only its own
// chats. A run's texts wait in its card state while the tool is behind and
// go out together, so a lane holds at most a text hand-off and an ending
// per run. A notice is kept in the store first (as a reply is) and sent
// from there, after what its chat was still owed, then forgotten: a tool
// that is down loses none, and the next pass or start sends it.
//
// Which thread belongs to a chat is cached per thread, misses included:
// sessions are only ever created here (which fills the cache) and never
// removed (an ended session still names its chat), so a thread outside
// every chat costs one lookup in its life, not one per chunk.

#include <atomic>
#include <chrono>
#include <cstdint>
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

#include "base/clock.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/error.h"
#include "base/fault_points.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/im_session.h"
#include "model/invocation.h"
#include "model/record_bounds.h"
#include "service/agent/adapter.h"
#include "service/agent/engine.h"
#include "service/agent/spawn_request.h"
#include "service/im/adapter.h"
#include "service/im/delivery.h"
#include "service/im/inbound.h"
#include "service/im/recent_ids.h"
#include "service/im/session_lock.h"

namespace orbana::repo {
class AgentInvocationRepository;
class ContentBlockRepository;
class IMCardRepository;
class IMSessionRepository;
class ThreadRepository;
}  // namespace orbana::repo

namespace orbana::im {

// Starts a run in a thread for a person's message (the engine's
// user-message dispatch), or puts the message on the thread's waiting list
// while the thread has a run (SpawnOutcome::waiting says where). A thread
// closed or gone fails with agent::kNoSuchThread.
using AgentSpawner =
    std::function<agent::SpawnOutcome(const ContextPtr&, const Uuid& thread_id, std::string_view text)>;

struct BridgeDeps {
  const repo::IMSessionRepository* session_repo = nullptr;
  const repo::ThreadRepository* thread_repo = nullptr;
  // Where a run's ending is read for its card; null: the status chunk
  // alone tells it (no reason, "stopped" told as cancelled).
  const repo::AgentInvocationRepository* invocation_repo = nullptr;
  // Where cards are kept until finished, for a start after a stop or a
  // crash; null: they are not kept.
  const repo::IMCardRepository* card_repo = nullptr;
  // Where a left card's text is read again; null: it gets its last line
  // alone.
  const repo::ContentBlockRepository* block_repo = nullptr;
  // Where a left card's age is read.
  const Clock* clock = &Clock::system();
  AgentSpawner spawner;                 // empty: inbound messages fail
  // The role a chat's message that mentions none reaches in its thread;
  // empty: a question's card asks for a reply that names the role.
  std::function<Result<Uuid>(const ContextPtr&, const Uuid& thread_id)> plain_reply_role{};
  SessionLock* session_lock = nullptr;  // required
  std::shared_ptr<log::Logger> logger;  // null: discards
  // Ends at the server's stop, cutting the chat tool's commands short;
  // null: they run to their own time limit.
  ContextPtr stopping{};
  // The threads that run the chat tool's commands for chunks and notices;
  // null: the caller's thread runs them. Must outlive the bridge.
  TaskPool* workers = nullptr;
  // Non-empty lists admit only the chats or senders they name.
  std::vector<std::string> allowed_chat_ids;
  std::vector<std::string> allowed_sender_ids;
  // Holds a card's making at "im.card.create" (its reply's row kept, no
  // card yet) and "im.card.shown" (the card in the chat and named in the
  // row, not yet streaming), for the tests of the built server; null: none.
  const FaultPoints* faults = nullptr;
};

// What a chat is owed is given up once it is this old: a chat tool that is
// down for good does not keep rows for ever.
inline constexpr std::chrono::hours kLeftCardMaxAge{24};
// A row the tool refused is not tried again before this wait has passed;
// the wait doubles with each refusal, up to the longest.
inline constexpr std::chrono::seconds kLeftCardFirstWait{60};
inline constexpr std::chrono::seconds kLeftCardLongestWait{300};
// The wait after a row's `tries`-th refusal (tries >= 1).
std::chrono::seconds left_card_wait(std::int64_t tries);
// How long the cards a chat's earlier runs left may hold up the finishing
// of a later run's card.
inline constexpr std::chrono::seconds kLeftCardsOfChatBound{20};
// A notice is kept and told in at most this many bytes.
inline constexpr std::size_t kNoticeBytes = 2048;
static_assert(kNoticeBytes <= model::kMaxNoticeBytes);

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

  // The engine's notices: a chat's waiting message dropped at its turn, a
  // question of an ended run ended without an answer. Told in the thread's
  // chat, if it has one. Returns at once.
  void on_notice(const agent::ThreadNotice& notice);

  // Writes the last text of every card left unfinished whose run has ended
  // (a cut-off run is "interrupted" once the start-up repair has stored
  // it): its text rebuilt from the run's stored blocks and its stored
  // ending; a card whose run (or thread) is gone ends cancelled. Cards of
  // runs still going are left to their runs. Each card whose chat tool
  // fails is counted a try and is not tried again before its wait
  // (left_card_wait) has passed; once older than kLeftCardMaxAge it is
  // given up. The first pass of the process tries every row whatever its
  // wait: the tool may have been mended while the server was down. The
  // whole pass is bounded by `ctx`: the tool is stopped when it ends, and
  // the cards not reached wait for the next pass. Kept notices go the same
  // way. A chat's rows go in order: the first its tool does not take (or
  // that still waits for its next try) holds back the chat's later ones.
  // Failures are logged.
  void finish_left_cards(const ContextPtr& ctx);

  // Invocations with card content not yet finalized.
  std::size_t open_invocations() const;

 private:
  struct InvocationCard;
  struct ChatOf {
    std::string platform;
    std::string chat_id;
  };

  bool admitted(std::string_view chat_id, std::string_view user_id) const;
  // Who wrote a message, and where.
  struct Sender {
    std::string_view platform, chat_id, chat_type, user_id, user_name;
  };
  // The chat's session; `replaced` is set when its thread was deleted and
  // a new one made.
  Result<model::IMSession> get_or_create_session(const ContextPtr& ctx, const Sender& from, bool& replaced);
  // A new thread and session for the chat, the old session ended.
  Result<model::IMSession> start_over(const ContextPtr& ctx, const Sender& from, const model::IMSession* old);
  // What the chat is told about a message that started no run at once;
  // empty when nothing is to be said.
  static std::string fate_of(const agent::SpawnOutcome& out, bool replaced);
  // Whether a reply that names no role reaches the role `role_id` (a
  // configuration id) in the thread; false when that cannot be learnt.
  bool plain_reply_reaches(const Uuid& thread_id, std::string_view role_id) const;
  // Keeps `text` for the chat and has the chat's lane send it, after what
  // the chat was still owed; returns at once.
  void tell(const ChatOf& chat, std::string text);
  // Whether the session's thread still exists; an error when the store
  // cannot say.
  Result<bool> thread_exists(const ContextPtr& ctx, const Uuid& thread_id) const;
  // Tells the chat that its message started nothing, and why.
  void tell_not_started(const ChatOf& chat, const Error& why);
  std::optional<ChatOf> chat_of(const Uuid& thread_id);
  RunEnding ending_of(const Uuid& thread_id, const Uuid& invocation_id, std::string_view status) const;
  // The ending the chat reads from a stored invocation, else nullopt (the
  // caller's guess stands).
  static std::optional<RunEnding> stored_ending(const model::AgentInvocation& inv);
  // Whether the reply is now kept in the store.
  bool keep_card(const ChatOf& chat, const Uuid& invocation_id, const std::string& card_id,
                 const std::string& agent_name);
  void forget_card(const Uuid& invocation_id);
  // Which rows a settling tries, and whether a refusal counts.
  enum class Tries {
    Live,   // every row, a refusal not counted: a run's end or a notice
    Due,    // rows whose wait has passed; a refusal counted, its wait grown
    Every,  // every row, a refusal counted: the first pass of a start
  };
  // Finishes the cards the chat's runs left and sends its kept notices,
  // oldest first, but `except`'s; rows of runs still going are left to
  // them. Stops at the first row the tool does not take (or, for
  // Tries::Due, that still waits). True when nothing the chat was owed is
  // left. The caller holds the chat's place in `card_order_`.
  bool settle_chat(const ContextPtr& ctx, const ChatOf& chat, const Uuid* except, Tries tries);
  // Whether the row reached the chat (or was given up); nullopt: its run
  // still goes, or its run could not be read.
  std::optional<bool> finish_left_card(const ContextPtr& ctx, const model::IMCard& card, Tries tries);
  // Past the bound on age: the row is forgotten.
  bool given_up(const model::IMCard& card);
  // Names the card the reply's kept row stands for, once it is in the chat.
  void card_shown(const Uuid& invocation_id, std::string_view card_id);
  // The lane's task for a notice: what the chat is owed, in order.
  void settle_now(const ChatOf& chat);
  // Runs `work` on the chat's lane (or at once, without workers). A
  // `settles` task is not queued when one is already last in the lane: it
  // takes the new rows along.
  void post(const ChatOf& chat, std::function<void()> work, bool settles = false);
  // Queues `text` for the run's card; it goes out with the texts that
  // came before it, in one hand-off while the lane is behind.
  void append(const std::shared_ptr<IMAdapter>& adapter, const ChatOf& chat, const Uuid& invocation_id,
              const std::string& agent_name, std::string_view text);
  static std::string chat_key(const ChatOf& chat) { return chat.platform + "\n" + chat.chat_id; }
  void remember(const Uuid& thread_id, std::optional<ChatOf> chat);
  std::shared_ptr<IMAdapter> adapter_for(const std::string& platform) const;
  std::shared_ptr<InvocationCard> card_for(const Uuid& invocation_id);
  void handle_text_chunk(IMAdapter& adapter, const ChatOf& chat, const Uuid& invocation_id,
                         const std::string& agent_name, std::string_view text,
                         const std::shared_ptr<InvocationCard>& card);
  void handle_status_complete(IMAdapter& adapter, const ChatOf& chat, const Uuid& invocation_id,
                              const std::string& agent_name, RunEnding ending);
  log::Logger& logger() const { return *logger_; }
  // The context of the commands that reach the chat.
  const ContextPtr& outside() const { return outside_; }

  const BridgeDeps deps_;
  const std::shared_ptr<log::Logger> logger_;
  const ContextPtr outside_;
  const std::unordered_set<std::string> allowed_chats_;
  const std::unordered_set<std::string> allowed_senders_;
  std::atomic<bool> started_passes_{false};  // a pass over left cards has begun
  RecentIds seen_messages_;
  RecentIds ended_invocations_;  // an ending is told once

  mutable std::shared_mutex mu_;  // the two tables below
  std::unordered_map<std::string, std::shared_ptr<IMAdapter>> adapters_;
  std::unordered_map<std::string, std::shared_ptr<DeliveryService>> delivery_;

  mutable std::shared_mutex chats_mu_;
  std::unordered_map<Uuid, std::optional<ChatOf>> chats_;  // by thread id; nullopt: no chat

  // One finisher of a chat's cards at a time, so that they end in order
  // and none is finished twice.
  SessionLock card_order_;

  mutable std::mutex cards_mu_;
  std::unordered_map<Uuid, std::shared_ptr<InvocationCard>> cards_;  // by invocation id

  // Per chat with queued work: tasks posted, and the number of a settling
  // task not yet started (0: none).
  struct Lane {
    std::uint64_t posted = 0;
    std::uint64_t settle = 0;
  };
  std::mutex lanes_mu_;
  std::unordered_map<std::string, Lane> lane_state_;
  // Last: its destructor waits for the queued work, which uses the rest.
  std::unique_ptr<SerialExecutor> lanes_;
};

}  // namespace orbana::im
