/*
 * Builds the strings a chat shows for an agent run, each returned as a new string with no state
 * shared between calls. card_text_of walks stored blocks in order and hands tool and question
 * blocks to the line builders above it, so a change to one of those lines also changes rebuilt
 * cards. failure_card_reason takes another path: it sorts the output into a class, puts that
 * class's words first and sends the error text through without_paths.
 */
#include "service/im/card_text.h"

#include <utility>

#include "service/agent/diagnostics.h"

namespace orbana::im {

namespace {

// The question lines use this fallback; the tool, error and retry lines print the name as given,
// so an empty one shows there as "[]".
std::string name_of(std::string_view agent_name) {
  return agent_name.empty() ? std::string("Agent") : std::string(agent_name);
}

// Where a path may start: the text's start or after a separator; a "/"
// inside a word ("fork/exec") or after a scheme ("https://") starts none.
bool starts_word(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  switch (text[at - 1]) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '(':
    case '[':
    case '<':
    case '=':
    case ',':
      return true;
    default:
      return false;
  }
}

// A ":" ends a path, so "/usr/bin/claude: no such file" keeps its colon. A "." does not, since
// file names contain it: "/status." is read as one word.
bool ends_path(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case ')':
    case ']':
    case '>':
    case ',':
    case ';':
    case ':':
      return true;
    default:
      return false;
  }
}

// A stored row keeps the questions only in the call's arguments.
std::vector<agent::QuestionItem> questions_of(const agent::ContentBlockData& b) {
  // Questions already decoded win over the arguments. Arguments without "questions", or with ones
  // that do not decode, give an empty list, and the card then shows just the heading and the reply
  // hint.
  if (!b.questions.empty() || !b.input) return b.questions;
  const Json* asked = agent::member_any_case(*b.input, "questions");
  if (asked == nullptr) return {};
  auto decoded = agent::questions_from_json(*asked);
  return decoded ? std::move(*decoded) : std::vector<agent::QuestionItem>{};
}

}  // namespace

std::string tool_use_line(std::string_view agent_name, std::string_view tool) {
  return "\n🔧 **[" + std::string(agent_name) + "] Using tool: " + std::string(tool) + "**\n";
}

std::string tool_done_line(std::string_view agent_name, std::string_view tool, bool is_error) {
  // A failed tool also reads "completed"; only the mark in front differs.
  return std::string(is_error ? "❌" : "✅") + " **[" + std::string(agent_name) + "] " + std::string(tool) +
         " completed**\n";
}

std::string error_line(std::string_view agent_name, std::string_view text) {
  return "\n⚠️ **[" + std::string(agent_name) + "] Error: " + std::string(text) + "**\n";
}

std::string retry_line(std::string_view agent_name, const agent::ServiceRetry& retry) {
  std::string why;
  if (retry.status == 429) {
    why = "模型服务暂时限制了请求频率";
  } else if (retry.status == 529 || (retry.status >= 500 && retry.status <= 599)) {
    why = "模型服务暂时过载或出错";
  } else if (retry.status == 0) {
    why = "没有连上模型服务";
  } else {
    why = "模型服务的调用失败";
  }
  // Status 0 means no HTTP answer came, so there is no code to show.
  if (retry.status != 0) why += "（HTTP " + std::to_string(retry.status) + "）";
  std::string attempt = "第 " + std::to_string(retry.attempt);
  // Without a known maximum the total is left out: attempt 1 with max_retries 0 reads "第 1 次",
  // attempt 3 of 10 reads "第 3/10 次".
  if (retry.max_retries > 0) attempt += "/" + std::to_string(retry.max_retries);
  return "\n⏳ **[" + std::string(agent_name) + "] " + why + "，CLI 正在" + attempt + " 次重试**\n";
}

namespace {

// A class missing from the table gives an empty view, which the caller takes as "show the error
// alone". The views point at string literals, so they outlive the call.
std::string_view failure_class_words(std::string_view failure_class) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"cli_login", "CLI 未登录，或它的登录已失效、被拒绝：请在服务器上重新登录它，或为它填写 API Token"},
      {"usage_limit", "CLI 所用账号的用量已到上限：请等到它说的重置时间之后再试"},
      {"api_rate_limited", "模型服务暂时限制了请求频率（不是用量上限）：请稍等几分钟再试"},
      {"api_overloaded", "模型服务暂时过载或出错（不是配置错误）：请稍后再试"},
      {"api_error", "API 调用失败：请检查 API 配置和网络连接"},
      {"context_overflow", "上下文过长：建议开启新会话"},
      {"cli_timeout", "CLI 长时间没有输出，已被服务器停止"},
      {"cli_slow_start", "CLI 启动后没有及时应答：请稍后再试"},
      {"cli_no_handshake", "CLI 没有按 OpenCode（ACP）协议应答"},
      {"cli_start_failed", "无法启动 CLI"},
      {"session_error", "会话恢复失败"},
      {"max_turns", "CLI 的轮数用完了：可以再发一次消息让它接着做"},
  };
  for (const auto& [name, words] : kWords) {
    if (name == failure_class) return words;
  }
  return {};
}

}  // namespace

std::string failure_card_reason(std::string_view output, std::size_t max_bytes) {
  // The byte limit applies to the error text before the class words are added, so the whole result
  // can be longer than max_bytes.
  std::string reason = without_paths(agent::failure_reason(output, max_bytes));
  const std::string_view words = failure_class_words(agent::failure_class(output));
  return words.empty() ? reason : std::string(words) + "。" + reason;
}

std::string question_text(std::string_view agent_name, const std::vector<agent::QuestionItem>& questions,
                          bool plain_reply) {
  const std::string name = name_of(agent_name);
  std::string out = "\n❓ **[" + name + "] 提问：**\n";
  for (const auto& q : questions) {
    if (!q.header.empty()) out += "**" + q.header + "** ";
    out += q.question;
    if (q.multi_select) out += "（可多选）";
    out += "\n";
    // Numbering starts again at 1 for each question.
    int n = 0;
    for (const auto& o : q.options) {
      out += "  " + std::to_string(++n) + ". " + o.label;
      if (!o.description.empty()) out += " — " + o.description;
      out += "\n";
    }
  }
  if (plain_reply) {
    out += "💬 直接在本聊天中回复即可回答；以 @" + name + " 开头的回复一定交给 " + name + "\n";
  } else {
    out += "💬 回复请以 @" + name + " 开头才会交给 " + name + " 回答；不带 @" + name + " 的回复会交给其他 Agent\n";
  }
  return out;
}

std::string question_ended_line(std::string_view agent_name, std::string_view why) {
  std::string out = "❓ [" + name_of(agent_name) + "] 的问题已结束，未被回答";
  if (!why.empty()) out += "：" + std::string(why);
  return out + "\n";
}

std::string card_text_of(const std::vector<agent::ContentBlockData>& blocks, std::string_view agent_name,
                         bool plain_reply) {
  using agent::BlockStatus;
  using agent::BlockType;
  std::string out;
  for (const auto& b : blocks) {
    switch (b.type.kind()) {
      case BlockType::Text:
        out += b.content;
        break;
      case BlockType::ToolUse:
        out += tool_use_line(agent_name, b.tool_name);
        // Only a block with status Success gets the second line; is_error then picks its mark, so
        // Success with is_error set shows "❌".
        if (b.status == BlockStatus::Success) out += tool_done_line(agent_name, b.tool_name, b.is_error);
        break;
      case BlockType::Question:
        out += question_text(agent_name, questions_of(b), plain_reply);
        // For a cancelled question the block's output holds why it ended.
        if (b.status == BlockStatus::Cancelled) out += question_ended_line(agent_name, b.output);
        break;
      case BlockType::Thinking:
      case BlockType::ToolResult:
      case BlockType::Other:
        break;
    }
  }
  return out;
}

std::string without_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A "/" with nothing path-like after it is copied as it is, which keeps "a lone / stays"
    // whole.
    if (text[i] != '/' || !starts_word(text, i) || i + 1 >= text.size() || ends_path(text[i + 1])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_path(text[end])) ++end;
    std::string_view path = text.substr(i, end - i);
    // Trailing slashes are dropped before the last part is looked for: "/tmp/a/" becomes "/tmp/a"
    // and then "a", not an empty name.
    std::string_view last = path;
    while (!last.empty() && last.back() == '/') last.remove_suffix(1);
    // One part after the "/" is a command the CLI names ("/login") or a
    // folder at the root, which tells nothing of where our files are.
    const bool one_part = last.rfind('/') == 0;
    // For "//" nothing is left, rfind returns npos, and npos + 1 wraps to 0, so substr stays in
    // range.
    last = last.substr(last.rfind('/') + 1);
    out += last.empty() || one_part ? path : last;  // "//" names no file
    // The character that ended the path is copied by the next pass. The path holds at least its
    // "/", so the loop always moves on.
    i = end;
  }
  return out;
}

}  // namespace orbana::im
