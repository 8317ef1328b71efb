#include "parser/mention_parser.h"

#include "parser/mention_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace orbana::parser {

// Lower-cases `text` code point by code point until the result holds more
// than `limit` bytes or the text ends. Lower-casing one code point never
// depends on its neighbours, so this is a prefix of the fully lowered text.
void append_lower(std::string& out, std::string_view text, std::size_t limit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length && out.size() <= limit) {
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      continue;
    }
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, u_tolower(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
}

namespace {

// The fenced blocks of `text`, each [open, close + 3): a "```" paired with
// the nearest following "```", fences included. An opening fence that is
// never closed starts no block. In order, and found in one pass.
std::vector<std::pair<std::size_t, std::size_t>> fenced_blocks(std::string_view text) {
  constexpr std::string_view kFence = "```";
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t open = text.find(kFence); open != std::string_view::npos;) {
    const std::size_t close = text.find(kFence, open + kFence.size());
    if (close == std::string_view::npos) break;
    blocks.emplace_back(open, close + kFence.size());
    open = text.find(kFence, close + kFence.size());
  }
  return blocks;
}

}  // namespace

// `text` without its fenced blocks; the text either side is joined.
std::string strip_code_fences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& [open, end] : fenced_blocks(text)) {
    out.append(text.substr(pos, open - pos));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Whether the character after a matched pattern ends the mention. Only a
// letter, digit, underscore or hyphen continues a handle; a full stop, any
// other punctuation (full-width included), white space and every non-ASCII
// character end it. The line is already lower-cased.
bool ends_mention(std::string_view line, std::size_t at) {
  if (at >= line.size()) return true;
  const char c = line[at];
  const bool continues = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  return !continues;
}

namespace {

// How many bytes of `line` lower to the first `lowered` bytes of its
// lower-cased form (lower-casing may change a code point's length).
std::size_t raw_length(std::string_view line, std::size_t lowered) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int64_t>(line.size());
  std::int64_t i = 0;
  std::string out;
  while (i < length && out.size() < lowered) {
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    append_lower(out, line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)),
                 std::string::npos - 1);
  }
  return static_cast<std::size_t>(i);
}

// The patterns of one call, sorted longest first (stable), lower-cased once
// and kept in a trie: a line is matched in time bounded by the bytes it
// shares with some pattern, whatever the number of patterns, so a post of
// many mention lines costs what its size does.
class Matcher {
 public:
  explicit Matcher(std::vector<MentionPattern>& patterns) {
    std::stable_sort(patterns.begin(), patterns.end(), [](const MentionPattern& a, const MentionPattern& b) {
      return a.pattern.size() > b.pattern.size();
    });
    lowered_.reserve(patterns.size());
    nodes_.emplace_back();
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      lowered_.push_back(to_lower(patterns[k].pattern));
      longest_ = std::max(longest_, lowered_.back().size());
      std::uint32_t at = 0;
      for (const char c : lowered_.back()) at = child_or_add(at, c);
      // Of patterns that lower alike, the first in order is the one tried.
      if (nodes_[at].pattern == kNone) nodes_[at].pattern = static_cast<std::uint32_t>(k);
    }
  }

  // The index of the pattern a line starting with "@" names: of those the
  // line starts with (case aside) whose match ends a mention, the first in
  // order, the longest as written. `scratch` holds the lowered start of the
  // line between calls.
  std::optional<std::size_t> match(std::string_view line, std::string& scratch) const {
    scratch.clear();
    // Only the bytes a pattern can reach, and the one after, are lowered.
    append_lower(scratch, line, longest_);
    std::optional<std::size_t> best;
    std::uint32_t at = 0;
    for (std::size_t depth = 0;; ++depth) {
      const std::uint32_t k = nodes_[at].pattern;
      if (k != kNone && ends_mention(scratch, depth) && (!best || k < *best)) best = k;
      if (depth == scratch.size() || (at = child(at, scratch[depth])) == kNone) return best;
    }
  }

  const std::string& lowered(std::size_t k) const { return lowered_[k]; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Node {
    std::uint32_t first_child = kNone;
    std::uint32_t next_sibling = kNone;
    std::uint32_t pattern = kNone;
    char byte = 0;
  };

  std::uint32_t child(std::uint32_t parent, char c) const {
    std::uint32_t at = nodes_[parent].first_child;
    while (at != kNone && nodes_[at].byte != c) at = nodes_[at].next_sibling;
    return at;
  }

  std::uint32_t child_or_add(std::uint32_t parent, char c) {
    if (const std::uint32_t at = child(parent, c); at != kNone) return at;
    const auto added = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{.first_child = kNone, .next_sibling = nodes_[parent].first_child, .pattern = kNone, .byte = c});
    nodes_[parent].first_child = added;
    return added;
  }

  std::vector<std::string> lowered_;
  std::size_t longest_ = 0;
  std::vector<Node> nodes_;
};

}  // namespace

std::size_t count_leading_whitespace(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower(out, text, std::string::npos - 1);
  return out;
}

std::vector<std::vector<std::string>> parse_a2a_mentions_multi(std::string_view text,
                                                               std::string_view current_agent_id,
                                                               std::vector<MentionPattern>& patterns) {
  std::vector<std::vector<std::string>> groups;
  if (text.empty()) return groups;

  const std::string body = strip_code_fences(text);
  const Matcher matcher(patterns);

  std::set<std::string_view> used;  // lower-cased patterns that produced a group
  std::string line_lower;
  std::string_view rest = body;
  while (groups.size() < kMaxA2AMentionTargets) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    line.remove_prefix(count_leading_whitespace(line));
    // Lower-casing never yields "@" from anything else, so the cheap test on
    // the raw byte is exact.
    if (!line.empty() && line.front() == '@') {
      if (const auto k = matcher.match(line, line_lower)) {
        const MentionPattern& p = patterns[*k];
        std::vector<std::string> ids;
        if (!p.agent_ids.empty()) {
          for (const auto& id : p.agent_ids) {
            if (id != current_agent_id) ids.push_back(id);
          }
        } else if (!p.agent_id.empty() && p.agent_id != current_agent_id) {
          ids.push_back(p.agent_id);
        }
        if (!ids.empty() && used.insert(matcher.lowered(*k)).second) groups.push_back(std::move(ids));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return groups;
}

std::vector<std::string> parse_a2a_mentions(std::string_view text, std::string_view current_agent_id,
                                            std::vector<MentionPattern>& patterns) {
  std::vector<std::string> out;
  for (auto& group : parse_a2a_mentions_multi(text, current_agent_id, patterns)) {
    for (auto& id : group) {
      if (out.size() == kMaxA2AMentionTargets) return out;
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
  }
  return out;
}

std::string without_address(std::string_view text, std::string_view agent_id,
                            std::vector<MentionPattern>& patterns) {
  const Matcher matcher(patterns);
  const auto fenced = fenced_blocks(text);
  auto next_block = fenced.begin();  // the first block that ends after the line's start
  std::string line_lower;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t at = start + count_leading_whitespace(text.substr(start, end - start));
    const std::string_view line = text.substr(at, end - at);
    while (next_block != fenced.end() && next_block->second <= at) ++next_block;
    const bool in_block = next_block != fenced.end() && next_block->first <= at;
    const auto k = !line.empty() && line.front() == '@' && !in_block ? matcher.match(line, line_lower) : std::nullopt;
    if (k) {
      const MentionPattern& p = patterns[*k];
      const bool names = p.agent_ids.empty()
                             ? p.agent_id == agent_id
                             : std::find(p.agent_ids.begin(), p.agent_ids.end(), agent_id) != p.agent_ids.end();
      if (names) {
        std::size_t cut = at + raw_length(line, matcher.lowered(*k).size());
        while (cut < end && (text[cut] == ' ' || text[cut] == '\t')) ++cut;
        std::string out(text.substr(0, start));
        if (cut == end) {
          // Nothing but the mention: the line goes whole.
          if (nl != std::string_view::npos) {
            out.append(text.substr(nl + 1));
          } else if (!out.empty() && out.back() == '\n') {
            out.pop_back();
          }
          return out;
        }
        out.append(text.substr(cut));
        return out;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(text);
}

}  // namespace orbana::parser
