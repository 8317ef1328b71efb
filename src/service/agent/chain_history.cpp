#include "service/agent/chain_history.h"

#include <ctime>
#include <mutex>

#include "base/utf8.h"
#include "service/agent/execution_service.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace {

constexpr std::string_view kHandoffOpen = "<a2a-handoff>";
constexpr std::string_view kHandoffClose = "</a2a-handoff>";

// Start and end (past the closing tag) of the first hand-off block.
std::optional<std::pair<std::size_t, std::size_t>> find_handoff(std::string_view text) {
  const auto open = text.find(kHandoffOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find(kHandoffClose, open + kHandoffOpen.size());
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{open, close + kHandoffClose.size()};
}

// "HH:MM" of a Unix time in the server's zone.
std::string local_hour_minute(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

std::int64_t unix_seconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An agent reply as the chain keeps it when it marks no hand-off.
std::string cut_reply(std::string_view text) {
  return text.size() > kDefaultHandoffMaxTokens ? truncate_head_tail(text, kDefaultHandoffMaxTokens)
                                                 : std::string(text);
}

// Drops the oldest responses beyond kMaxPreviousResponses, so a long
// exchange between agents cannot grow every later prompt without bound.
void keep_newest_responses(A2AContext& x, log::Logger& logger) {
  if (x.previous_responses.size() <= kMaxPreviousResponses) return;
  logger.info("PreviousResponses 达到上限，删除最早的条目",
              {log::i64("before", static_cast<std::int64_t>(x.previous_responses.size())),
               log::i64("after", static_cast<std::int64_t>(kMaxPreviousResponses))});
  x.previous_responses.erase(x.previous_responses.begin(),
                             x.previous_responses.end() - static_cast<std::ptrdiff_t>(kMaxPreviousResponses));
}

}  // namespace

A2AChainContext build_a2a_chain_context(const A2AContext& state, const SessionStrategy& strategy, int remaining) {
  A2AChainContext c;
  c.chain_index = state.chain_index;
  c.chain_total = state.chain_index + remaining;
  c.previous_responses = state.previous_responses;
  c.original_message = state.original_message;
  c.from_agent = state.from_agent;
  c.session_strategy = strategy;
  c.depth = state.depth;
  return c;
}

std::optional<std::string> extract_handoff_block(std::string_view text) {
  const auto block = find_handoff(text);
  if (!block) return std::nullopt;
  const auto inner_start = block->first + kHandoffOpen.size();
  const auto inner = trim_space(text.substr(inner_start, block->second - kHandoffClose.size() - inner_start));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::optional<std::string> extract_handoff_block_with_tags(std::string_view text) {
  const auto block = find_handoff(text);
  if (!block) return std::nullopt;
  return std::string(text.substr(block->first, block->second - block->first));
}

std::string format_handoff_for_a2a(std::string_view handoff, std::string_view sender) {
  std::string out = "[上游 Agent: ";
  out.append(sender).append(" 的输出]\n\n## A2A 交接信息\n\n").append(handoff).append("\n");
  return out;
}

std::string build_chain_history_layer(const A2AChainContext* chain) {
  if (chain == nullptr || chain->previous_responses.empty()) return {};
  std::string out = "[对话历史 - 共 " + std::to_string(chain->chain_total) + " 次调用]\n";
  int i = 0;
  for (const auto& r : chain->previous_responses) {
    ++i;
    const bool from_user = r.agent_name.empty() || r.agent_name == "user" || r.role == "user";
    const std::string sender = from_user ? std::string("用户") : r.agent_name;
    std::string content;
    bool cut = false;
    if (auto handoff = extract_handoff_block(r.content)) {
      content = format_handoff_for_a2a(*handoff, sender);
    } else if (r.content.size() > kDefaultHandoffMaxTokens) {
      content = truncate_head_tail(r.content, kDefaultHandoffMaxTokens);
      cut = true;
    } else {
      content = r.content;
    }
    out += std::to_string(i) + ". ";
    if (r.timestamp > 0) out += "[" + local_hour_minute(r.timestamp) + "] ";
    out += sender + "：\n" + content;
    if (cut) out += "\n...[内容已截断，保留首尾各400字符]...";
    out += "\n\n";
  }
  out += "[/对话历史]\n";
  out += "\n**当前**: 第 " + std::to_string(chain->chain_index) + "/" + std::to_string(chain->chain_total) + " 位\n";
  return out;
}

// ---- the engine's chain state -------------------------------------------------

std::shared_ptr<A2AChainContext> ExecutionService::get_or_create_human_chain_history(const ContextPtr&,
                                                                                     const Uuid& thread_id,
                                                                                     std::string_view input) {
  ChainResponse response;
  response.agent_name = "User";
  response.content = input.size() > kMaxHumanInputBytes ? truncate_head_tail(input, kMaxHumanInputBytes)
                                                         : std::string(input);
  response.role = "user";
  response.timestamp = unix_seconds(clock_.now());

  std::unique_lock lock(chains_mu_);
  auto it = a2a_contexts_.find(thread_id);
  if (it != a2a_contexts_.end()) {
    A2AContext& x = it->second;
    x.previous_responses.push_back(std::move(response));
    x.original_message = std::string(input);
    ++x.chain_index;
    x.invoked_agents.clear();
    x.completed_agents.clear();
    x.depth = 0;
    keep_newest_responses(x, log_);
    log_.info("getOrCreateHumanChainHistory: 用户后续消息",
              {log::str("threadID", thread_id.to_string()),
               log::i64("previousResponsesLen", static_cast<std::int64_t>(x.previous_responses.size())),
               log::i64("chainIndex", x.chain_index)});
  } else {
    A2AContext x;
    x.session_strategy = std::string(kSessionStrategyNew);
    x.previous_responses.push_back(std::move(response));
    x.original_message = std::string(input);
    x.chain_index = 1;
    it = a2a_contexts_.emplace(thread_id, std::move(x)).first;
    log_.info("getOrCreateHumanChainHistory: 初始化 A2AContext",
              {log::str("threadID", thread_id.to_string()), log::i64("inputLen", static_cast<std::int64_t>(input.size()))});
  }
  return std::make_shared<A2AChainContext>(build_a2a_chain_context(it->second, std::string(kSessionStrategyNew), 1));
}

void ExecutionService::record_chain_response(const Uuid& thread_id, const model::AgentRoleConfig& config,
                                             std::string_view output) {
  ChainResponse response;
  response.agent_id = config.id;
  response.agent_name = config.name;
  response.role = config.role;
  response.timestamp = unix_seconds(clock_.now());
  const std::string agent_id = config.id.to_string();

  std::unique_lock lock(chains_mu_);
  auto it = a2a_contexts_.find(thread_id);
  if (it != a2a_contexts_.end()) {
    A2AContext& x = it->second;
    if (auto block = extract_handoff_block_with_tags(output)) {
      response.content = std::move(*block);
      log_.info("A2A: 提取到 handoff 块（含标签）",
                {log::str("agentId", agent_id), log::str("agentName", config.name),
                 log::i64("handoffLen", static_cast<std::int64_t>(response.content.size()))});
    } else {
      response.content = cut_reply(output);
      log_.info("A2A: 无 handoff，存储截断摘要",
                {log::str("agentId", agent_id), log::str("agentName", config.name),
                 log::i64("storedLen", static_cast<std::int64_t>(response.content.size()))});
    }
    x.previous_responses.push_back(std::move(response));
    keep_newest_responses(x, log_);
    ++x.chain_index;
    log_.info("A2A: Agent 输出追加到 PreviousResponses",
              {log::str("agentId", agent_id), log::str("agentName", config.name),
               log::i64("previousResponsesLen", static_cast<std::int64_t>(x.previous_responses.size())),
               log::i64("chainIndex", x.chain_index), log::str("threadId", thread_id.to_string())});
    return;
  }
  A2AContext x;
  response.content = cut_reply(output);
  x.previous_responses.push_back(std::move(response));
  x.chain_index = 1;
  a2a_contexts_.emplace(thread_id, std::move(x));
  log_.info("A2A: 创建 A2AContext 并追加 Agent 输出",
            {log::str("agentId", agent_id), log::str("agentName", config.name),
             log::str("threadId", thread_id.to_string())});
}

bool ExecutionService::release_invoked_agent(const Uuid& thread_id, const std::string& config_id) {
  std::unique_lock lock(chains_mu_);
  auto it = a2a_contexts_.find(thread_id);
  if (it == a2a_contexts_.end()) return false;
  it->second.invoked_agents.erase(config_id);
  return true;
}

std::optional<A2AContext> ExecutionService::a2a_context(const Uuid& thread_id) const {
  std::shared_lock lock(chains_mu_);
  auto it = a2a_contexts_.find(thread_id);
  if (it == a2a_contexts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orbana::agent
