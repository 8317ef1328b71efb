#include "parser/mention_parser.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <set>

namespace orbana::parser {

namespace {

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

// Drops every fenced block: from a "```" to the nearest following "```",
// fences included; the text either side is joined. An opening fence that is
// never closed removes nothing.
std::string strip_code_fences(std::string_view text) {
  constexpr std::string_view kFence = "```";
  std::size_t open = text.find(kFence);
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (open != std::string_view::npos) {
    const std::size_t close = text.find(kFence, open + kFence.size());
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + kFence.size();
    open = text.find(kFence, pos);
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

// Whether byte `at` lies in a fenced block, fences paired as
// strip_code_fences pairs them.
bool in_code_fence(std::string_view text, std::size_t at) {
  constexpr std::string_view kFence = "```";
  for (std::size_t open = text.find(kFence); open != std::string_view::npos && open <= at;) {
    const std::size_t close = text.find(kFence, open + kFence.size());
    if (close == std::string_view::npos) return false;
    if (at < close + kFence.size()) return true;
    open = text.find(kFence, close + kFence.size());
  }
  return false;
}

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
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const MentionPattern& a, const MentionPattern& b) { return a.pattern.size() > b.pattern.size(); });

  std::vector<std::string> lowered;
  lowered.reserve(patterns.size());
  std::size_t longest = 0;
  for (const auto& p : patterns) {
    lowered.push_back(to_lower(p.pattern));
    longest = std::max(longest, lowered.back().size());
  }

  std::set<std::string_view> used;  // lower-cased patterns that produced a group
  std::string line_lower;
  std::string_view rest = body;
  while (groups.size() < kMaxA2AMentionTargets) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    line.remove_prefix(count_leading_whitespace(line));
    // Lower-casing never yields "@" from anything else, so the cheap test on
    // the raw byte is exact; only the bytes a pattern can reach (and the one
    // after) are lowered.
    if (!line.empty() && line.front() == '@') {
      line_lower.clear();
      append_lower(line_lower, line, longest);
      for (std::size_t k = 0; k < patterns.size(); ++k) {
        const std::string& pat = lowered[k];
        if (!std::string_view(line_lower).starts_with(pat) || !ends_mention(line_lower, pat.size())) continue;
        const MentionPattern& p = patterns[k];
        std::vector<std::string> ids;
        if (!p.agent_ids.empty()) {
          for (const auto& id : p.agent_ids) {
            if (id != current_agent_id) ids.push_back(id);
          }
        } else if (!p.agent_id.empty() && p.agent_id != current_agent_id) {
          ids.push_back(p.agent_id);
        }
        if (!ids.empty() && used.insert(pat).second) groups.push_back(std::move(ids));
        break;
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
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const MentionPattern& a, const MentionPattern& b) { return a.pattern.size() > b.pattern.size(); });
  std::string line_lower;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t at = start + count_leading_whitespace(text.substr(start, end - start));
    const std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.front() == '@' && !in_code_fence(text, at)) {
      line_lower.clear();
      append_lower(line_lower, line, std::string::npos - 1);
      for (const auto& p : patterns) {
        const std::string pat = to_lower(p.pattern);
        if (!std::string_view(line_lower).starts_with(pat) || !ends_mention(line_lower, pat.size())) continue;
        // The longest pattern on the line decides whom it addresses.
        const bool names = p.agent_ids.empty() ? p.agent_id == agent_id
                                               : std::find(p.agent_ids.begin(), p.agent_ids.end(), agent_id) !=
                                                     p.agent_ids.end();
        if (!names) break;
        std::size_t cut = at + raw_length(line, pat.size());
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
