#include "service/im/bridge.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "model/enums.h"
#include "model/thread.h"
#include "repo/content_block_repository.h"
#include "repo/im_card_repository.h"
#include "repo/im_session_repository.h"
#include "repo/invocation_repository.h"
#include "repo/thread_repository.h"
#include "service/agent/diagnostics.h"
#include "service/agent/ending_decision.h"
#include "service/im/argument_text.h"
#include "service/im/card_text.h"

namespace orbana::im {

// One invocation's reply card. `created`, `card_id` and `failed` are written
// once, under `create_mu`, by the first text of the invocation; everyone
// else reads them under `create_mu` after that.
struct IMBridgeService::InvocationCard {
  std::mutex create_mu;
  bool created = false;
  std::string card_id;
  bool failed = false;  // no card: texts go to `fallback`
  bool kept = false;    // the reply is kept in the store until it reaches the chat

  // Texts not yet handed to the card, and whether a hand-off is queued on
  // the chat's lane to take them.
  std::mutex pending_mu;
  std::string pending;
  bool hand_off_queued = false;

  std::mutex fallback_mu;
  std::vector<std::string> fallback;

  // Tool names by call id, from the invocation's tool calls: a result
  // carries only the id.
  std::mutex tools_mu;
  std::unordered_map<std::string, std::string> tool_names;

  // The questions of the run, by call id.
  struct Question {
    bool waits = true;   // for its answer
    bool shown = false;  // put in the card
  };
  std::unordered_map<std::string, Question> questions;

  void remember_tool(const agent::Chunk& call) {
    if (call.tool_id.empty()) return;
    std::lock_guard lock(tools_mu);
    tool_names[call.tool_id] = call.tool_name;
  }
  // True the first time the question comes with what it asks: a tool
  // may send it first empty, then again as its arguments fill in.
  bool to_show(const agent::Chunk& question) {
    std::lock_guard lock(tools_mu);
    Question& q = questions[question.tool_id];
    if (q.shown || question.questions.empty()) return false;
    q.shown = true;
    return true;
  }
  // Whether the result is a question's: its answer (not an error) or the
  // tool's refusal to wait for one (an error, the question still waits).
  bool question_result(const agent::Chunk& result) {
    std::lock_guard lock(tools_mu);
    auto it = questions.find(result.tool_id);
    if (it == questions.end()) return false;
    if (!result.is_error) it->second.waits = false;
    return true;
  }
  bool waits_for_answer() {
    std::lock_guard lock(tools_mu);
    for (const auto& [id, q] : questions) {
      if (q.waits) return true;
    }
    return false;
  }
  std::string tool_name_of(const agent::Chunk& result) {
    if (!result.tool_name.empty()) return result.tool_name;
    std::lock_guard lock(tools_mu);
    auto it = tool_names.find(result.tool_id);
    return it == tool_names.end() ? std::string() : it->second;
  }
};

namespace {

std::shared_ptr<log::Logger> discarding_logger() {
  return std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{}, nullptr);
}

// A reason told in a chat is one line of at most this many bytes.
constexpr std::size_t kMaxReasonBytes = 400;

// The last line of a reply that went out without a card.
std::string ending_text(const std::string& agent_name, const RunEnding& ending) {
  return "**[" + (agent_name.empty() ? std::string("Agent") : agent_name) + "]** " + ending_mark(ending);
}

// How many left cards one pass reads; more wait for the next.
constexpr std::int64_t kLeftCardsAtOnce = 1000;

// A chat's text as a short quote.
std::string quote_of(std::string_view text) {
  constexpr std::size_t kQuoteBytes = 60;
  const std::string_view line = trim_space(text.substr(0, text.find('\n')));
  const bool cut = line.size() > kQuoteBytes || line.size() < trim_space(text).size();
  return "「" + std::string(cut_utf8(line, kQuoteBytes)) + (cut ? "…" : "") + "」";
}

}  // namespace

IMBridgeService::IMBridgeService(BridgeDeps deps)
    : deps_(std::move(deps)),
      logger_(deps_.logger ? deps_.logger : discarding_logger()),
      outside_(deps_.stopping ? deps_.stopping : background()),
      allowed_chats_(deps_.allowed_chat_ids.begin(), deps_.allowed_chat_ids.end()),
      allowed_senders_(deps_.allowed_sender_ids.begin(), deps_.allowed_sender_ids.end()),
      lanes_(deps_.workers != nullptr ? std::make_unique<SerialExecutor>(*deps_.workers) : nullptr) {
  if (allowed_chats_.empty() && allowed_senders_.empty()) {
    logger().warn(
        "IM bridge accepts messages from every chat and sender: set im.allowed_chat_ids or im.allowed_sender_ids "
        "to limit who may start agents");
  }
}

void IMBridgeService::register_adapter(std::shared_ptr<IMAdapter> adapter, std::shared_ptr<DeliveryService> delivery) {
  if (!adapter || !delivery) return;
  const std::string platform = adapter->platform();
  std::unique_lock lock(mu_);
  adapters_[platform] = std::move(adapter);
  delivery_[platform] = std::move(delivery);
}

std::shared_ptr<IMAdapter> IMBridgeService::adapter_for(const std::string& platform) const {
  std::shared_lock lock(mu_);
  auto a = adapters_.find(platform);
  if (a == adapters_.end() || !delivery_.contains(platform)) return nullptr;
  return a->second;
}

// ---- inbound ------------------------------------------------------------------

bool IMBridgeService::admitted(std::string_view chat_id, std::string_view user_id) const {
  if (!allowed_chats_.empty() && !allowed_chats_.contains(std::string(chat_id))) return false;
  if (!allowed_senders_.empty() && !allowed_senders_.contains(std::string(user_id))) return false;
  return true;
}

Status IMBridgeService::handle_inbound_message(const ContextPtr& ctx, std::string_view platform,
                                               std::string_view chat_id, std::string_view chat_type,
                                               std::string_view user_id, std::string_view user_name,
                                               std::string_view message_id, std::string_view text) {
  if (text.empty()) return {};
  if (!deps_.spawner) return fail("orchestrator is nil");
  // Checked first, so a stranger's messages never take room among the
  // remembered ids nor push out those of real ones.
  if (!admitted(chat_id, user_id)) {
    logger().info("dropped IM message from a chat or sender not allowed",
                  {log::str("chat_id", chat_id), log::str("user_id", user_id), log::str("message_id", message_id)});
    return {};
  }
  if (!seen_messages_.first_sighting(message_id)) {
    logger().info("ignored a repeated IM message", {log::str("chat_id", chat_id), log::str("message_id", message_id)});
    return {};
  }
  // The chat is told once the chat's lock is let go: telling runs a
  // command that may take its time.
  const Sender from{platform, chat_id, chat_type, user_id, user_name};
  std::optional<Error> cause;
  std::optional<Error> failure;
  std::string fate;
  {
    auto held = deps_.session_lock->acquire(chat_id);
    bool replaced = false;
    auto session = get_or_create_session(ctx, from, replaced);
    if (!session) {
      cause = failure = session.error();
    } else {
      agent::SpawnOutcome out = deps_.spawner(ctx, session->thread_id, text);
      if (!out.status && out.status.error().has_code(agent::kNoSuchThread)) {
        // The thread is being deleted: the message starts the chat's next
        // thread rather than being lost with this one.
        logger().info("IM session's thread went while the message was on its way, starting a new thread",
                      {log::str("chatID", chat_id), log::str("threadID", session->thread_id.to_string())});
        session = start_over(ctx, from, &*session);
        if (!session) {
          cause = failure = session.error();
        } else {
          replaced = true;
          out = deps_.spawner(ctx, session->thread_id, text);
        }
      }
      if (session && !out.status) {
        cause = out.status.error();
        failure = wrap("failed to spawn agent for inbound message " + std::string(message_id), out.status.error());
      } else if (session) {
        fate = fate_of(out, replaced);
      }
    }
  }
  const ChatOf chat{std::string(platform), std::string(chat_id)};
  if (!fate.empty()) tell(chat, std::move(fate));
  if (!failure) return {};
  tell_not_started(chat, *cause);
  return tl::unexpected(std::move(*failure));
}

std::string IMBridgeService::fate_of(const agent::SpawnOutcome& out, bool replaced) {
  std::string text;
  if (replaced) text = "🆕 这个聊天之前的会话已被删除，这条消息开始了一个新会话（之前的对话历史不会带入）。";
  if (out.waiting) {
    const auto& w = *out.waiting;
    if (!text.empty()) text += "\n";
    text += "⏳ 你的消息已排队，第 " + std::to_string(w.position) + " 位";
    if (!w.behind_agent.empty()) text += "，正在等待 " + w.behind_agent + " 完成当前的运行";
    text += "；轮到时会自动处理。";
  }
  if (!out.unanswered.empty()) {
    if (!text.empty()) text += "\n";
    text += "⚠️ " + out.unanswered;
  }
  return text;
}

void IMBridgeService::tell(const ChatOf& chat, std::string text) {
  if (!adapter_for(chat.platform)) return;
  text = std::string(cut_utf8(text, kNoticeBytes));
  model::IMCard row{.invocation_id = Uuid::random(),
                    .platform = chat.platform,
                    .chat_id = chat.chat_id,
                    .card_id = {},
                    .agent_name = {},
                    .created_at = {},
                    .tries = 0,
                    .notice = text,
                    .next_try_at = {}};
  if (deps_.card_repo != nullptr) {
    if (auto s = deps_.card_repo->add(background(), row); s) {
      post(chat, [this, chat] { settle_now(chat); }, /*settles=*/true);
      return;
    } else {
      logger().warn("failed to keep a notice for its chat, sending it unkept",
                    {log::str("chatID", chat.chat_id), log::err(s.error())});
    }
  }
  post(chat, [this, chat, text = std::move(text)] {
    const auto adapter = adapter_for(chat.platform);
    if (!adapter) return;
    const auto sent = adapter->send_text(outside(), chat.chat_id, text);
    if (!sent.error.empty()) {
      logger().error("failed to tell the chat what became of its message or run",
                     {log::str("chatID", chat.chat_id), log::err(sent.error)});
    }
  });
}

void IMBridgeService::settle_now(const ChatOf& chat) {
  const SessionLock::Held in_order = card_order_.acquire(chat_key(chat));
  auto [ctx, cancel] = with_timeout(outside(), kLeftCardsOfChatBound);
  settle_chat(ctx, chat, nullptr, Tries::Live);
  cancel();
}

void IMBridgeService::post(const ChatOf& chat, std::function<void()> work, bool settles) {
  if (!lanes_) {
    work();
    return;
  }
  std::string key = chat_key(chat);
  std::uint64_t n = 0;
  {
    std::lock_guard lock(lanes_mu_);
    Lane& lane = lane_state_[key];
    if (settles && lane.settle != 0 && lane.settle == lane.posted) return;
    n = ++lane.posted;
    if (settles) lane.settle = n;
  }
  const bool queued = lanes_->submit(key, [this, key, n, work = std::move(work)] {
    {
      // Started: rows kept from now on need a task of their own.
      std::lock_guard lock(lanes_mu_);
      if (Lane& lane = lane_state_[key]; lane.settle == n) lane.settle = 0;
    }
    work();
    std::lock_guard lock(lanes_mu_);
    if (auto it = lane_state_.find(key); it != lane_state_.end() && it->second.posted == n) lane_state_.erase(it);
  });
  if (!queued) {
    logger().warn("the chat's workers have stopped; its work waits in the store", {log::str("chatID", chat.chat_id)});
    std::lock_guard lock(lanes_mu_);
    if (auto it = lane_state_.find(key); it != lane_state_.end() && it->second.posted == n) lane_state_.erase(it);
  }
}

void IMBridgeService::tell_not_started(const ChatOf& chat, const Error& why) {
  if (why.has_code(agent::kNoRole)) {
    tell(chat, "⚠️ " + std::string(agent::kNoRoleText));
    return;
  }
  tell(chat, "❌ 无法启动 Agent: " + without_paths(agent::failure_reason(why.message(), kMaxReasonBytes)));
}

Result<bool> IMBridgeService::thread_exists(const ContextPtr& ctx, const Uuid& thread_id) const {
  auto found = deps_.thread_repo->find_by_id(ctx, thread_id);
  if (found) return true;
  if (is_not_found(found.error())) return false;
  return tl::unexpected(found.error());
}

Result<model::IMSession> IMBridgeService::get_or_create_session(const ContextPtr& ctx, const Sender& from,
                                                                bool& replaced) {
  if (deps_.session_repo == nullptr || deps_.thread_repo == nullptr) return fail("repositories are not initialized");
  auto found = deps_.session_repo->find_by_chat_id(ctx, from.platform, from.chat_id);
  if (!found || !found->is_active) return start_over(ctx, from, nullptr);
  auto alive = thread_exists(ctx, found->thread_id);
  if (!alive) return tl::unexpected(alive.error());
  if (*alive) {
    if (auto s = deps_.session_repo->update_last_message_at(ctx, found->id); !s) {
      logger().warn("failed to update im session lastMessageAt", {log::err(s.error()), log::str("chatID", from.chat_id)});
    }
    return std::move(*found);
  }
  // The chat's thread was deleted: the chat starts over in a new one.
  logger().info("IM session's thread was deleted, starting a new thread",
                {log::str("chatID", from.chat_id), log::str("threadID", found->thread_id.to_string())});
  replaced = true;
  return start_over(ctx, from, &*found);
}

Result<model::IMSession> IMBridgeService::start_over(const ContextPtr& ctx, const Sender& from,
                                                     const model::IMSession* old) {
  if (old != nullptr) {
    if (auto s = deps_.session_repo->deactivate(ctx, old->id); !s) {
      return fail_wrap("failed to end im session", s.error());
    }
  }
  model::Thread thread;
  thread.id = Uuid::random();
  thread.project_id = Uuid::nil();
  thread.name = "IM Session " + std::string(from.chat_id);
  thread.status = std::string(model::thread_status::kIdle);
  thread.current_phase = std::string(model::phase::kRequirement);
  if (auto s = deps_.thread_repo->create(ctx, thread); !s) return fail_wrap("failed to create thread", s.error());

  model::IMSession session;
  session.id = Uuid::random();
  session.platform = std::string(from.platform);
  session.chat_id = std::string(from.chat_id);
  session.chat_type = std::string(from.chat_type);
  session.thread_id = thread.id;
  session.project_id = thread.project_id;
  session.user_id = std::string(from.user_id);
  session.user_name = std::string(from.user_name);
  session.is_active = true;
  if (auto s = deps_.session_repo->create(ctx, session); !s) {
    return fail_wrap("failed to create im session", s.error());
  }
  remember(thread.id, ChatOf{session.platform, session.chat_id});
  return session;
}

// ---- outbound -----------------------------------------------------------------

std::optional<IMBridgeService::ChatOf> IMBridgeService::chat_of(const Uuid& thread_id) {
  {
    std::shared_lock lock(chats_mu_);
    if (auto it = chats_.find(thread_id); it != chats_.end()) return it->second;
  }
  auto session = deps_.session_repo->find_by_thread_id(background(), thread_id);
  if (session) {
    ChatOf chat{session->platform, session->chat_id};
    remember(thread_id, chat);
    return chat;
  }
  // Only a missing row is an answer to keep; a failed query is asked again.
  if (is_not_found(session.error())) remember(thread_id, std::nullopt);
  return std::nullopt;
}

void IMBridgeService::remember(const Uuid& thread_id, std::optional<ChatOf> chat) {
  std::unique_lock lock(chats_mu_);
  chats_[thread_id] = std::move(chat);
}

bool IMBridgeService::plain_reply_reaches(const Uuid& thread_id, std::string_view role_id) const {
  if (!deps_.plain_reply_role) return false;
  auto role = deps_.plain_reply_role(background(), thread_id);
  if (!role) {
    logger().warn("failed to learn which role a plain reply reaches",
                  {log::str("threadID", thread_id.to_string()), log::err(role.error())});
    return false;
  }
  return role->to_string() == role_id;
}

void IMBridgeService::on_agent_chunk(const Uuid& thread_id, const Uuid& invocation_id, const agent::Chunk& chunk,
                                     const std::string& agent_id, const std::string& agent_name) {
  if (deps_.session_repo == nullptr) return;
  const auto chat = chat_of(thread_id);
  if (!chat) return;
  const auto adapter = adapter_for(chat->platform);
  if (!adapter) return;

  using agent::ChunkKind;
  const ChunkKind kind = chunk.kind;
  // A question is a tool call too; its answer comes back as its result.
  if (kind == ChunkKind::ToolUse || kind == ChunkKind::Question) card_for(invocation_id)->remember_tool(chunk);
  if (kind == ChunkKind::Text) {
    append(adapter, *chat, invocation_id, agent_name, chunk.content);
  } else if (kind == ChunkKind::Error) {
    append(adapter, *chat, invocation_id, agent_name, error_line(agent_name, chunk.content));
  } else if (kind == ChunkKind::ToolUse) {
    append(adapter, *chat, invocation_id, agent_name, tool_use_line(agent_name, chunk.tool_name));
  } else if (kind == ChunkKind::Question) {
    if (card_for(invocation_id)->to_show(chunk)) {
      append(adapter, *chat, invocation_id, agent_name,
             question_text(agent_name, chunk.questions, plain_reply_reaches(thread_id, agent_id)));
    }
  } else if (kind == ChunkKind::ToolResult) {
    const auto card = card_for(invocation_id);
    // A question's result is its answer or the tool's refusal to wait for
    // one: neither is a tool that finished or broke.
    if (card->question_result(chunk)) return;
    append(adapter, *chat, invocation_id, agent_name, tool_done_line(agent_name, card->tool_name_of(chunk), chunk.is_error));
  } else if (kind == ChunkKind::Status && chunk.retry) {
    append(adapter, *chat, invocation_id, agent_name, retry_line(agent_name, *chunk.retry));
  } else if (kind == ChunkKind::Status) {
    if (chunk.content == "completed" || chunk.content == "failed" || chunk.content == "stopped") {
      if (!ended_invocations_.first_sighting(invocation_id.to_string())) return;
      post(*chat, [this, adapter, chat = *chat, thread_id, invocation_id, agent_name, status = chunk.content] {
        handle_status_complete(*adapter, chat, invocation_id, agent_name, ending_of(thread_id, invocation_id, status));
      });
    }
  } else if (kind != ChunkKind::Usage && kind != ChunkKind::Thinking) {
    logger().debug("unsupported chunk type for IM bridge",
                   {log::str("type", agent::to_text(kind)), log::str("platform", chat->platform)});
  }
}

void IMBridgeService::append(const std::shared_ptr<IMAdapter>& adapter, const ChatOf& chat, const Uuid& invocation_id,
                             const std::string& agent_name, std::string_view text) {
  const std::shared_ptr<InvocationCard> card = card_for(invocation_id);
  {
    std::lock_guard lock(card->pending_mu);
    card->pending.append(text);
    // The queued hand-off takes this text along.
    if (card->hand_off_queued) return;
    card->hand_off_queued = true;
  }
  post(chat, [this, adapter, chat, invocation_id, agent_name, card] {
    std::string texts;
    {
      std::lock_guard lock(card->pending_mu);
      texts.swap(card->pending);
      card->hand_off_queued = false;
    }
    if (!texts.empty()) handle_text_chunk(*adapter, chat, invocation_id, agent_name, texts, card);
  });
}

std::shared_ptr<IMBridgeService::InvocationCard> IMBridgeService::card_for(const Uuid& invocation_id) {
  std::lock_guard lock(cards_mu_);
  auto& slot = cards_[invocation_id];
  if (!slot) slot = std::make_shared<InvocationCard>();
  return slot;
}

void IMBridgeService::handle_text_chunk(IMAdapter& adapter, const ChatOf& chat, const Uuid& invocation_id,
                                        const std::string& agent_name, std::string_view text,
                                        const std::shared_ptr<InvocationCard>& card) {
  const std::string& chat_id = chat.chat_id;
  std::string card_id;
  bool failed = false;
  {
    // Later callers wait here until the first has created the card.
    std::lock_guard lock(card->create_mu);
    if (!card->created) {
      card->created = true;
      // Kept before the card is made: a kill from here on leaves a row that
      // the next start finishes, as the reply's text until the card is
      // named in it, as the card after.
      card->kept = keep_card(chat, invocation_id, "", agent_name);
      if (deps_.faults != nullptr) deps_.faults->hold("im.card.create", outside());
      const bool kept = card->kept;
      auto created = adapter.create_streaming_card(outside(), chat_id, agent_name, [&](std::string_view shown) {
        if (kept) card_shown(invocation_id, shown);
        if (deps_.faults != nullptr) deps_.faults->hold("im.card.shown", outside());
      });
      if (!created) {
        logger().error("failed to create streaming card, using buffered fallback",
                       {log::str("chatID", chat_id), log::err(created.error())});
        card->failed = true;
      } else {
        card->card_id = std::move(*created);
      }
    }
    card_id = card->card_id;
    failed = card->failed;
  }
  if (failed) {
    std::lock_guard lock(card->fallback_mu);
    card->fallback.emplace_back(text);
    return;
  }
  if (auto s = adapter.update_streaming_card(outside(), card_id, text); !s) {
    logger().error("failed to update streaming card", {log::str("cardID", card_id), log::err(s.error())});
  }
}

std::optional<RunEnding> IMBridgeService::stored_ending(const model::AgentInvocation& inv) {
  using model::InvocationStatus;
  RunEnding ending;
  switch (inv.status) {
    case InvocationStatus::Completed:
      return ending;
    case InvocationStatus::Failed:
      ending.kind = RunEnding::Kind::Failed;
      ending.reason = failure_card_reason(inv.output, kMaxReasonBytes);
      return ending;
    case InvocationStatus::Cancelled:
      ending.kind = RunEnding::Kind::Cancelled;
      return ending;
    case InvocationStatus::Interrupted:
      ending.kind = RunEnding::Kind::Interrupted;
      return ending;
    case InvocationStatus::Pending:
    case InvocationStatus::Running:
      break;
  }
  return std::nullopt;
}

RunEnding IMBridgeService::ending_of(const Uuid& thread_id, const Uuid& invocation_id, std::string_view status) const {
  RunEnding ending;
  if (status == "completed") return ending;
  ending.kind = status == "failed" ? RunEnding::Kind::Failed : RunEnding::Kind::Cancelled;
  if (deps_.invocation_repo == nullptr) return ending;
  auto inv = deps_.invocation_repo->find_by_id(background(), invocation_id);
  if (inv) {
    // The status chunk's word stands for a run stored as still going.
    if (auto stored = stored_ending(*inv)) ending = std::move(*stored);
  } else if (!is_not_found(inv.error())) {
    logger().warn("failed to read the ended invocation for its IM reply",
                  {log::str("invocationID", invocation_id.to_string()), log::err(inv.error())});
  }
  if (ending.kind == RunEnding::Kind::Cancelled && deps_.thread_repo != nullptr) {
    // A run goes with its thread, which stopped it.
    if (auto alive = thread_exists(background(), thread_id); alive && !*alive) {
      ending.reason = std::string(agent::kThreadRemovedReason);
    }
  }
  return ending;
}

void IMBridgeService::handle_status_complete(IMAdapter& adapter, const ChatOf& chat, const Uuid& invocation_id,
                                             const std::string& agent_name, RunEnding ending) {
  const std::string& chat_id = chat.chat_id;
  const SessionLock::Held in_order = card_order_.acquire(chat_key(chat));
  bool settled = false;
  {
    auto [ctx, cancel] = with_timeout(outside(), kLeftCardsOfChatBound);
    settled = settle_chat(ctx, chat, &invocation_id, Tries::Live);
    cancel();
  }
  std::shared_ptr<InvocationCard> card;
  {
    std::lock_guard lock(cards_mu_);
    if (auto it = cards_.find(invocation_id); it != cards_.end()) {
      card = std::move(it->second);
      cards_.erase(it);
    }
  }
  std::string card_id;
  bool failed = false;
  bool created = false;
  bool kept = false;
  if (card) {
    // Waits for a creation in progress.
    std::lock_guard lock(card->create_mu);
    created = card->created;
    card_id = card->card_id;
    failed = card->failed;
    kept = card->kept;
  }
  // A run stopped to wait for its question's answer has not failed; one
  // that ended otherwise leaves its question unanswered for good.
  std::string last_words;
  if (card && card->waits_for_answer()) {
    if (ending.kind == RunEnding::Kind::Interrupted) {
      ending = RunEnding{.kind = RunEnding::Kind::AwaitsAnswer, .reason = {}};
    } else if (ending.kind != RunEnding::Kind::Completed) {
      // The last line says why a run failed; the question's says that
      // nobody is left to take its answer.
      std::string why = ending.kind == RunEnding::Kind::Failed ? std::string(agent::kQuestionAgentGone) : ending.reason;
      if (why.empty()) why = "运行已取消";
      last_words = "\n" + question_ended_line(agent_name, why);
    }
  }
  if (created && !failed) {
    if (auto s = adapter.finalize_streaming_card(outside(), card_id, last_words, ending); !s) {
      // Its row stays: the card is finished from the store later.
      logger().error("failed to finalize streaming card", {log::str("cardID", card_id), log::err(s.error())});
      return;
    }
    if (kept) forget_card(invocation_id);
    return;
  }
  // No card: what the run said, if anything, and how it ended, as one text.
  std::string text;
  if (failed) {
    std::lock_guard lock(card->fallback_mu);
    for (const auto& t : card->fallback) text += t;
    card->fallback.clear();
  }
  text += last_words;
  const std::string last = ending_text(agent_name, ending);
  text = text.empty() ? last : fit_argument(text, ArgumentForm::Plain, last.size() + 6) + "\n\n---\n" + last;
  if (!settled) {
    // A new message would come before what the chat is still owed: the
    // reply waits behind it in the store.
    if (!kept) keep_card(chat, invocation_id, "", agent_name);
    return;
  }
  const auto sent = adapter.send_text(outside(), chat_id, text);
  if (!sent.error.empty()) {
    // Kept, the reply is sent from the store later.
    logger().error("failed to send fallback text", {log::str("chatID", chat_id), log::err(sent.error)});
    if (!kept) keep_card(chat, invocation_id, "", agent_name);
    return;
  }
  if (kept) forget_card(invocation_id);
}

bool IMBridgeService::keep_card(const ChatOf& chat, const Uuid& invocation_id, const std::string& card_id,
                                const std::string& agent_name) {
  if (deps_.card_repo == nullptr) return false;
  model::IMCard card{.invocation_id = invocation_id,
                     .platform = chat.platform,
                     .chat_id = chat.chat_id,
                     .card_id = card_id,
                     .agent_name = agent_name,
                     .created_at = {},
                     .tries = 0,
                     .notice = {},
                     .next_try_at = {}};
  if (auto s = deps_.card_repo->add(background(), card); !s) {
    logger().warn("failed to keep the IM card for a later start", {log::str("cardID", card_id), log::err(s.error())});
    return false;
  }
  return true;
}

void IMBridgeService::card_shown(const Uuid& invocation_id, std::string_view card_id) {
  if (auto s = deps_.card_repo->set_card(background(), invocation_id, card_id); !s) {
    // The row stays a reply without a card: a start after a kill sends
    // the reply as a text beside the card left empty.
    logger().warn("failed to keep the IM card for a later start", {log::str("cardID", card_id), log::err(s.error())});
  }
}

void IMBridgeService::forget_card(const Uuid& invocation_id) {
  if (deps_.card_repo == nullptr) return;
  if (auto s = deps_.card_repo->remove(background(), invocation_id); !s) {
    logger().warn("failed to forget a finished IM card",
                  {log::str("invocationID", invocation_id.to_string()), log::err(s.error())});
  }
}

void IMBridgeService::finish_left_cards(const ContextPtr& ctx) {
  if (deps_.card_repo == nullptr) return;
  auto left = deps_.card_repo->list(ctx, kLeftCardsAtOnce);
  if (!left) {
    logger().error("failed to read the IM cards left unfinished", {log::err(left.error())});
    return;
  }
  // Chat by chat, the chat of the oldest card first.
  std::vector<ChatOf> chats;
  std::unordered_set<std::string> seen;
  for (const auto& card : *left) {
    ChatOf chat{card.platform, card.chat_id};
    if (seen.insert(chat_key(chat)).second) chats.push_back(std::move(chat));
  }
  // The first pass of a start tries every row: the tool may have been
  // mended while the server was down.
  const Tries tries = started_passes_.exchange(true) ? Tries::Due : Tries::Every;
  for (const auto& chat : chats) {
    if (ctx->done()) return;
    const SessionLock::Held in_order = card_order_.acquire(chat_key(chat));
    settle_chat(ctx, chat, nullptr, tries);
  }
}

bool IMBridgeService::settle_chat(const ContextPtr& ctx, const ChatOf& chat, const Uuid* except, Tries tries) {
  if (deps_.card_repo == nullptr) return true;
  // Read again under the chat's place: a card finished meanwhile is gone.
  auto left = deps_.card_repo->list_of_chat(ctx, chat.platform, chat.chat_id, kLeftCardsAtOnce);
  if (!left) {
    if (!ctx->done()) {
      logger().error("failed to read the IM cards left unfinished",
                     {log::str("chatID", chat.chat_id), log::err(left.error())});
    }
    return false;
  }
  for (const auto& card : *left) {
    if (ctx->done()) return false;
    if (except != nullptr && card.invocation_id == *except) continue;
    {
      // A card of a run of this process that has not ended is its run's
      // to finish.
      std::lock_guard lock(cards_mu_);
      if (cards_.contains(card.invocation_id)) continue;
    }
    // A row still waiting out its last refusal holds back the chat's later
    // ones, as a refusal does.
    if (tries == Tries::Due && card.next_try_at && *card.next_try_at > deps_.clock->now()) {
      if (given_up(card)) continue;
      return false;
    }
    const std::optional<bool> done = finish_left_card(ctx, card, tries);
    // What the tool did not take holds back what came after it.
    if (done && !*done) return false;
  }
  return true;
}

std::chrono::seconds left_card_wait(std::int64_t tries) {
  std::chrono::seconds wait = kLeftCardFirstWait;
  for (std::int64_t i = 1; i < tries && wait < kLeftCardLongestWait; ++i) wait *= 2;
  return std::min(wait, kLeftCardLongestWait);
}

bool IMBridgeService::given_up(const model::IMCard& card) {
  if (deps_.clock->now() - card.created_at <= kLeftCardMaxAge) return false;
  logger().warn("gave up an IM card the chat tool did not take",
                {log::str("cardID", card.card_id), log::str("chatID", card.chat_id),
                 log::str("invocationID", card.invocation_id.to_string()), log::i64("tries", card.tries)});
  forget_card(card.invocation_id);
  return true;
}

std::optional<bool> IMBridgeService::finish_left_card(const ContextPtr& ctx, const model::IMCard& card,
                                                      Tries tries) {
  const auto adapter = adapter_for(card.platform);
  if (!adapter) return std::nullopt;
  RunEnding ending{.kind = RunEnding::Kind::Cancelled, .reason = std::string(agent::kThreadRemovedReason)};
  std::string text;
  bool plain_reply = false;
  if (deps_.invocation_repo != nullptr && card.notice.empty()) {
    auto inv = deps_.invocation_repo->find_by_id(ctx, card.invocation_id);
    if (!inv && !is_not_found(inv.error())) {
      logger().warn("failed to read the run of a left IM card",
                    {log::str("invocationID", card.invocation_id.to_string()), log::err(inv.error())});
      return std::nullopt;
    }
    if (inv) {
      auto stored = stored_ending(*inv);
      if (!stored) return std::nullopt;  // still going: not left
      ending = std::move(*stored);
      plain_reply = plain_reply_reaches(inv->thread_id, inv->agent_config_id.to_string());
    }
  }
  if (given_up(card)) return true;
  if (deps_.block_repo != nullptr && card.notice.empty()) {
    auto rows = deps_.block_repo->find_by_invocation(ctx, card.invocation_id);
    if (rows) {
      std::vector<agent::ContentBlockData> blocks;
      blocks.reserve(rows->size());
      for (const auto& row : *rows) blocks.push_back(agent::from_row(row));
      text = card_text_of(blocks, card.agent_name, plain_reply);
    } else {
      logger().warn("failed to read the blocks of a left IM card",
                    {log::str("invocationID", card.invocation_id.to_string()), log::err(rows.error())});
    }
  }
  Status done;
  if (!card.notice.empty()) {
    if (auto sent = adapter->send_text(ctx, card.chat_id, card.notice); !sent.ok) {
      done = fail(ErrorKind::Unavailable, sent.error);
    }
  } else if (card.card_id.empty()) {
    // A reply that had no card goes as the one text it would have been.
    const std::string last = ending_text(card.agent_name, ending);
    text = text.empty() ? last : fit_argument(text, ArgumentForm::Plain, last.size() + 6) + "\n\n---\n" + last;
    if (auto sent = adapter->send_text(ctx, card.chat_id, text); !sent.ok) done = fail(ErrorKind::Unavailable, sent.error);
  } else {
    done = adapter->finish_left_card(ctx, card.card_id, text, ending, card.created_at);
  }
  if (!done) {
    logger().error("failed to finish an IM card left unfinished",
                   {log::str("cardID", card.card_id), log::str("chatID", card.chat_id),
                    log::i64("tries", card.tries + (tries != Tries::Live ? 1 : 0)), log::err(done.error())});
    if (tries == Tries::Live) return false;
    const auto next = deps_.clock->now() + left_card_wait(card.tries + 1);
    if (auto s = deps_.card_repo->tried(background(), card.invocation_id, next); !s) {
      logger().warn("failed to count a try of a left IM card", {log::str("cardID", card.card_id), log::err(s.error())});
    }
    return false;
  }
  forget_card(card.invocation_id);
  return true;
}

void IMBridgeService::on_notice(const agent::ThreadNotice& notice) {
  if (deps_.session_repo == nullptr) return;
  const auto chat = chat_of(notice.thread_id);
  if (!chat) return;
  switch (notice.kind) {
    case agent::ThreadNotice::Kind::WaitingDropped:
      tell(*chat, "⚠️ 排队中的消息" + quote_of(notice.text) + "没有被处理：" + without_paths(notice.why));
      return;
    case agent::ThreadNotice::Kind::QuestionEnded:
      tell(*chat, question_ended_line(notice.agent_name, without_paths(notice.why)));
      return;
  }
}

std::size_t IMBridgeService::open_invocations() const {
  std::lock_guard lock(cards_mu_);
  return cards_.size();
}

}  // namespace orbana::im
