#pragma once
// Text helpers of the engine: head-and-tail cuts, the full prompt and the
// conversation history of a thread as agents read it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/message.h"
#include "service/agent/adapter.h"
#include "service/agent/content_block.h"

namespace orbana::agent {

// `text` unchanged when it has at most `limit` bytes. Otherwise the first
// 40 % of the room left beside the marker "\n\n[...truncated N chars...]\n\n"
// (N = bytes over the limit, "12k" style from 1000 up), the marker and the
// end of the text: exactly `limit` bytes, or a few less where a cut would
// split a UTF-8 character. With no room beside the marker, the longest
// whole-character prefix of at most `limit` bytes.
std::string truncate_head_tail(std::string_view text, std::size_t limit);

// The prompt as stored with the invocation: each non-empty layer in its
// tagged section, then the input as "<a2a_input>" (an agent-to-agent
// message) or "<user>".
std::string format_full_prompt(const ContextLayers* layers, std::string_view input);

// The first `max_bytes` bytes of `text` (whole characters only) and "..."
// when it is longer.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes);

// The most a history paragraph holds of one message's text, and of the
// whole history, in bytes. A person's message may be megabytes, and every
// later run of the thread would carry it in its prompt.
inline constexpr std::size_t kHistoryTextMaxBytes = 4 << 10;
inline constexpr std::size_t kHistoryMaxBytes = 64 << 10;

// "## 会话历史" and the last `max_messages` messages: a person's text, an
// agent's reply as a one-line summary under its name, each cut to
// kHistoryTextMaxBytes with "...(已省略)"; the newest messages that fit in
// `max_bytes` together, in order (at least the heading).
std::string extract_structured_history(const std::vector<model::Message>& messages, std::size_t max_messages,
                                       std::size_t max_bytes = kHistoryMaxBytes);
// An agent reply's blocks as one line: its text (reasoning removed, cut to
// 500 bytes) and one note per tool call and result.
std::string extract_simplified_agent_blocks(const std::vector<ContentBlockData>& blocks);
// filter_thinking_content, cut to 500 bytes with "...(已省略)".
std::string filter_and_truncate_content(std::string_view content);
// The text without reasoning passages ("<thinking>" blocks and the
// "**思考过程**", "## Thinking", "## 思考" paragraphs), trimmed; "(无实质性内容)"
// when nothing is left.
std::string filter_thinking_content(std::string_view content);

}  // namespace orbana::agent
