#include "service/message/service.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/time.h"
#include "model/enums.h"
#include "events/service_events.h"

namespace orbana::message {

namespace {

constexpr std::string_view kSpawnWarning = "[WARN] Failed to spawn agent for user message: ";

std::int64_t effective_limit(std::int64_t limit) { return limit <= 0 ? Service::kDefaultLimit : limit; }

// One write, so lines of tasks running side by side never interleave.
void warn_spawn_failed(std::string_view cause) {
  std::string line;
  line.reserve(kSpawnWarning.size() + cause.size() + 1);
  line.append(kSpawnWarning).append(cause).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Result<model::Message> Service::create(const ContextPtr& ctx, const Uuid& thread_id, model::MessageRole role,
                                       std::string_view agent_id, std::string_view content,
                                       bool skip_agent_trigger) const {
  model::Message m;
  m.thread_id = thread_id;
  m.role = role;
  m.agent_id = agent_id;
  m.content = content;
  m.message_type = model::message_type::kText;
  if (auto s = repo_.create(ctx, m); !s) return tl::unexpected(s.error());

  if (role == model::MessageRole::Agent) {
    announce(m, /*callback_post=*/false);
  } else if (!skip_agent_trigger) {
    if (auto* spawner = spawner_.load(std::memory_order_acquire)) start_spawn(*spawner, m);
  }
  return m;
}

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

void Service::announce(const model::Message& m, bool callback_post) const {
  if (events_ == nullptr) return;
  events::AgentMessage event;
  event.thread_id = m.thread_id;
  event.timestamp_ms = unix_millis(m.created_at);
  event.message_id = m.id;
  event.agent_id = m.agent_id;
  event.content = m.content;
  if (callback_post) event.callback_post = events::AgentMessage::CallbackPost{m.mentions};
  events_->agent_message(event);
}

void Service::start_spawn(AgentSpawner& spawner, const model::Message& m) const {
  // A context of its own: the request that stored the message ends long
  // before the agent does, and must not cancel it.
  if (auto s = spawner.spawn_agent_for_user_message(background(), m.thread_id, m.content); !s) {
    warn_spawn_failed(s.error().message());
  }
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

Result<std::int64_t> Service::get_message_count(const ContextPtr& ctx, const Uuid& thread_id) const {
  return repo_.count_by_thread_id(ctx, thread_id);
}

Result<std::vector<model::Message>> Service::get_mentions_of_role(const ContextPtr& ctx, const Uuid& thread_id,
                                                                  std::string_view role_id,
                                                                  std::int64_t limit) const {
  return repo_.find_mentions_for_agent(ctx, thread_id, role_id, limit);
}

}  // namespace orbana::message
