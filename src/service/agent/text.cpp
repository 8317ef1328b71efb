/*
 * Builds the text that agents read, from strings, stored messages and content blocks, and keeps no
 * state but its compiled patterns. The history walks the messages from the newest back: a person's
 * text is cut as it stands, while an agent's reply is summarised from its content blocks, or from
 * its plain content when those are absent or cannot be read. Reasoning is removed before a reply
 * is cut, so the byte limit is spent on the answer itself.
 */
#include "service/agent/text.h"

#include <re2/re2.h>

#include <map>

#include "base/json.h"
#include "base/text_cut.h"
#include "base/utf8.h"
#include "model/enums.h"

namespace orbana::agent {

namespace {

// Also a signal between the functions here: filter_thinking_content returns it instead of an empty
// string, and its callers compare against it to see that nothing was left.
constexpr std::string_view kNoContent = "(无实质性内容)";
constexpr std::size_t kSummaryMaxBytes = 500;

// The first `max_bytes` bytes (whole characters) and "...(已省略)" when
// longer.
std::string cut_summary(std::string text, std::size_t max_bytes = kSummaryMaxBytes) {
  // The marker comes on top of the limit: at 500 bytes, a text of 501 can give 514, so a caller
  // that adds up sizes must measure the result.
  if (text.size() <= max_bytes) return text;
  std::string out(cut_utf8(text, max_bytes));
  out += "...(已省略)";
  return out;
}

// The name an agent message was written under: metadata's non-empty
// "agentName" text, else the agent id.
std::string agent_name_of(const Json& meta, const model::Message& m) {
  if (auto it = meta.find("agentName"); it != meta.end() && it->is_string()) {
    const auto& name = it->get_ref<const std::string&>();
    if (!name.empty()) return name;
  }
  return m.agent_id;
}

// The metadata's text under `key`; empty when it has none.
std::string meta_text(const Json& meta, std::string_view key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How the history marks the kept text of a run that did not complete, so
// the next agent does not take it for a finished turn.
std::string_view unfinished_label(std::string_view run_status) {
  if (run_status == "failed") return "（未完成：运行失败）";
  if (run_status == "cancelled") return "（未完成：运行已取消）";
  if (run_status == "interrupted") return "（未完成：运行中断）";
  return {};
}

}  // namespace

std::string truncate_head_tail(std::string_view text, std::size_t limit) {
  return cut_head_tail({.head = text, .tail = text, .bytes = text.size()}, limit);
}

std::string format_full_prompt(const ContextLayers* layers, std::string_view input) {
  std::string out;
  if (layers != nullptr) {
    if (!layers->layer0.empty()) out += "<system>\n" + layers->layer0 + "\n</system>\n\n";
    if (!layers->layer1.empty()) out += "<conversation>\n" + layers->layer1 + "\n</conversation>\n\n";
    if (!layers->layer2.empty()) out += "<artifacts>\n" + layers->layer2 + "\n</artifacts>\n\n";
    if (!layers->layer3.empty()) out += "<environment>\n" + layers->layer3 + "\n</environment>\n\n";
  }
  // The kind of input is told from its text alone: either phrase, anywhere in it, selects the
  // a2a_input section.
  if (input.find("## 协作规则") != std::string_view::npos || input.find("Direct message from") != std::string_view::npos) {
    out += "<a2a_input>\n";
    out += input;
    out += "\n</a2a_input>\n";
  } else {
    out += "<user>\n";
    out += input;
    out += "\n</user>\n";
  }
  return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(cut_utf8(text, max_bytes)) + "...";
}

std::string filter_thinking_content(std::string_view content) {
  // Compiled once, at the first call. The lazy match ends at the nearest closing tag, so an answer
  // between two thinking blocks is kept.
  static const RE2 kThinkingTags(R"(<thinking>[\s\S]*?</thinking>)");
  static const RE2 kPatterns[] = {
      RE2(R"((?s)\*\*思考过程\*\*.*?\n\n)"),
      RE2(R"((?s)## Thinking.*?\n\n)"),
      RE2(R"((?s)## 思考.*?\n\n)"),
  };
  std::string text(content);
  // Tags go first: on "<thinking>## Thinking x</thinking>" followed by a blank line, the heading
  // pattern would take the closing tag with it and leave a stray "<thinking>" behind.
  RE2::GlobalReplace(&text, kThinkingTags, "");
  for (const auto& re : kPatterns) RE2::GlobalReplace(&text, re, "");
  const std::string_view trimmed = trim_space(text);
  if (trimmed.empty()) return std::string(kNoContent);
  return std::string(trimmed);
}

std::string filter_and_truncate_content(std::string_view content) {
  std::string text = filter_thinking_content(content);
  if (text.empty() || text == kNoContent) return std::string(kNoContent);
  return cut_summary(std::move(text));
}

std::string extract_simplified_agent_blocks(const std::vector<ContentBlockData>& blocks) {
  std::vector<std::string> parts;
  // Filled as the blocks are read in order, so a result finds its tool's name when the call came
  // before it; otherwise it is noted as 未知工具.
  std::map<std::string, std::string, std::less<>> tool_names;
  for (const auto& b : blocks) {
    if (b.type == BlockType::Text) {
      std::string text = filter_thinking_content(b.content);
      if (text == kNoContent) continue;
      parts.push_back(cut_summary(std::move(text)));
    } else if (b.type == BlockType::ToolUse) {
      tool_names[b.tool_id] = b.tool_name;
      parts.push_back("[调用工具: " + b.tool_name + "]");
    } else if (b.type == BlockType::ToolResult) {
      std::string name;
      if (auto it = tool_names.find(b.tool_id); it != tool_names.end()) name = it->second;
      if (name.empty()) name = "未知工具";
      parts.push_back("[工具结果: " + name + " - " + (b.is_error ? "失败" : "完成") + "，output已省略]");
    }
  }
  if (parts.empty()) return "(执行了工具调用)";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

namespace {

// One message's paragraph of the history; empty for none.
std::string history_paragraph(const model::Message& m) {
  if (m.role == model::MessageRole::User) {
    return "**用户**: " + cut_summary(m.content, kHistoryTextMaxBytes) + "\n\n";
  }
  if (m.role != model::MessageRole::Agent) return {};
  Json meta = Json::object();
  if (m.metadata) {
    // Metadata that does not parse, or is not an object, leaves the empty object, so the lookups
    // below find nothing and the name falls back to the agent id.
    if (auto parsed = parse_json(*m.metadata); parsed && parsed->is_object()) meta = std::move(*parsed);
  }
  // The server's notes are for the person, not a turn of the talk.
  if (!meta_text(meta, model::message_meta::kNotice).empty()) return {};
  std::string summary;
  bool from_blocks = false;
  if (m.content_blocks && !m.content_blocks->empty()) {
    if (auto blocks = blocks_from_json_text(*m.content_blocks)) {
      summary = extract_simplified_agent_blocks(*blocks);
      from_blocks = true;
    }
  }
  if (!from_blocks) summary = filter_and_truncate_content(m.content);
  std::string out = "**" + agent_name_of(meta, m) + "**";
  out += unfinished_label(meta_text(meta, model::message_meta::kRunStatus));
  // A second cut, since the 500-byte limit holds per text block: nine such blocks joined by spaces
  // make 4508 bytes, over the 4096 allowed. The name and label stay outside it and are never cut
  // off.
  out += ": " + cut_summary(std::move(summary), kHistoryTextMaxBytes) + "\n\n";
  return out;
}

}  // namespace

std::string extract_structured_history(const std::vector<model::Message>& messages, std::size_t max_messages,
                                       std::size_t max_bytes) {
  std::string out = "## 会话历史\n\n";
  // The comparison keeps the unsigned subtraction from wrapping: 30 messages with a maximum of 20
  // start at index 10, and 5 messages start at 0. Messages that give no paragraph still count
  // towards the maximum.
  const std::size_t first = messages.size() > max_messages ? messages.size() - max_messages : 0;
  // Newest first, while they fit: the turns just before the run matter most.
  std::vector<std::string> kept;
  std::size_t size = out.size();
  for (std::size_t i = messages.size(); i > first; --i) {
    std::string p = history_paragraph(messages[i - 1]);
    if (p.empty()) continue;
    // Stops instead of skipping, so the history has no gap: with 100 bytes, the 17-byte heading
    // and a 50-byte paragraph make 67, a 40-byte one ends the walk, and an older 10-byte one is
    // not tried.
    if (size + p.size() > max_bytes) break;
    size += p.size();
    kept.push_back(std::move(p));
  }
  out.reserve(size);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out += *it;
  return out;
}

}  // namespace orbana::agent
