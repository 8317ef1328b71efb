/*
 * Reads hand-off blocks out of agent replies and renders a chain snapshot as the conversation text
 * of the next run. One search finds the block, and both extract functions cut from its bounds,
 * with or without the tags. The rendering prefers a response's hand-off block, then a shortened
 * text, then the text as it is. The functions work on their arguments alone and take no lock.
 */
#include "service/agent/chain_history.h"

#include <ctime>

#include "base/utf8.h"
#include "model/enums.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace {

constexpr std::string_view kHandoffOpen = "<a2a-handoff>";
constexpr std::string_view kHandoffClose = "</a2a-handoff>";

// Start and end (past the closing tag) of the first hand-off block.
std::optional<std::pair<std::size_t, std::size_t>> find_handoff(std::string_view text) {
  const auto open = text.find(kHandoffOpen);
  if (open == std::string_view::npos) return std::nullopt;
  // The search starts behind the opening tag, so a stray closing tag earlier in the text is
  // ignored. An opening tag that is never closed counts as no block.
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

}  // namespace

A2AChainContext build_a2a_chain_context(const A2AContext& state, SessionStrategy strategy, int remaining) {
  A2AChainContext c;
  c.chain_index = state.chain_index;
  // With chain_index 3 and three runs started in one step, remaining is 2, 1, 0 and the totals are
  // 5, 4, 3.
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
  // For "x<a2a-handoff> hi </a2a-handoff>" the block is [1, 32) and the tags take 13 and 14 bytes.
  // The inner text starts at 14 and has 32 - 14 - 14 = 4 bytes, trimmed to "hi".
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
    // A person's entry is stored under the name "User", which the lower-case comparison misses;
    // its role is what matches.
    const bool from_user =
        r.agent_name.empty() || r.agent_name == "user" || r.role == model::to_text(model::MessageRole::User);
    const std::string sender = from_user ? std::string("用户") : r.agent_name;
    std::string content;
    bool cut = false;
    // A marked block is used in full, whatever its length; the byte limit applies to the other
    // responses.
    if (auto handoff = extract_handoff_block(r.content)) {
      content = format_handoff_for_a2a(*handoff, sender);
    } else if (r.content.size() > kDefaultHandoffMaxTokens) {
      content = truncate_head_tail(r.content, kDefaultHandoffMaxTokens);
      cut = true;
    } else {
      content = r.content;
    }
    out += std::to_string(i) + ". ";
    // A timestamp of 0 means none was set, so no time is printed.
    if (r.timestamp > 0) out += "[" + local_hour_minute(r.timestamp) + "] ";
    out += sender + "：\n" + content;
    if (cut) out += "\n...[内容已截断，保留首尾各400字符]...";
    out += "\n\n";
  }
  out += "[/对话历史]\n";
  // These are chain counts, not list positions: once old responses are dropped, the index can
  // exceed the last number listed above.
  out += "\n**当前**: 第 " + std::to_string(chain->chain_index) + "/" + std::to_string(chain->chain_total) + " 位\n";
  return out;
}

}  // namespace orbana::agent
