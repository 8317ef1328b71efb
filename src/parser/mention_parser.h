#pragma once
// Line-start @mentions: turns a text into the agent role configuration ids it
// addresses. Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbana::parser {

// The most mention groups taken from one text, and the most ids returned.
inline constexpr std::size_t kMaxA2AMentionTargets = 2;

struct MentionPattern {
  std::string pattern;                 // "@" included, e.g. "@architect"
  std::string agent_id;                // used only when agent_ids is empty
  std::vector<std::string> agent_ids;  // the configuration ids it stands for
};

// Number of leading space and tab characters (no other white space).
std::size_t count_leading_whitespace(std::string_view line);

// Unicode simple lower-case mapping, code point by code point; bytes that are
// not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

// Groups of ids, one group per mentioning line, at most kMaxA2AMentionTargets
// groups. Fenced code blocks are ignored; on each line the longest matching
// pattern wins; `current_agent_id` is never returned. Sorts `patterns` in
// place, longest first (stable).
std::vector<std::vector<std::string>> parse_a2a_mentions_multi(std::string_view text,
                                                               std::string_view current_agent_id,
                                                               std::vector<MentionPattern>& patterns);

// The groups flattened: distinct ids in order of first appearance, at most
// kMaxA2AMentionTargets of them.
std::vector<std::string> parse_a2a_mentions(std::string_view text, std::string_view current_agent_id,
                                             std::vector<MentionPattern>& patterns);

// `text` as an answer from the person to `agent_id`: without the line-start
// mention by which it addressed that agent (the first line whose mention,
// by the rules above, names it), nor the blanks after the mention; a line
// left empty goes with its line feed. Unchanged when no line addresses it.
std::string without_address(std::string_view text, std::string_view agent_id,
                            std::vector<MentionPattern>& patterns);

}  // namespace orbana::parser
