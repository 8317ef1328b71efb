#pragma once
// Text helpers of the engine: head-and-tail cuts and the full prompt.

#include <cstddef>
#include <string>
#include <string_view>

#include "service/agent/adapter.h"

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

}  // namespace orbana::agent
