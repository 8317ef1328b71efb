// Mention parsing against a fixed pattern set, compared with a plain
// reading of the rules: fenced blocks dropped, each line lowered whole, the
// longest pattern at the line start that a handle character does not
// continue, one group per pattern, at most two groups, never the current
// agent.

#include <algorithm>
#include <set>

#include "fuzz_support.h"
#include "parser/mention_parser.h"

using orbana::parser::MentionPattern;

namespace {

// An entry with an empty list falls back to its single id. "@none" has neither, "@self" names only
// the current agent, and "@both" is left with just "dev-1".
const std::vector<MentionPattern> kPatterns = {
    {"@arch", "arch-short", {}},
    {"@architect", "arch-1", {}},
    {"@Dev", "", {"dev-1", "dev-2"}},
    {"@dev-team", "team", {}},
    {"@ÄBC", "abc", {}},
    {"@ΣOFIA", "sofia", {}},
    {"@self", "current", {}},
    {"@both", "", {"current", "dev-1"}},
    {"@none", "", {}},
};
constexpr std::string_view kCurrent = "current";

// Cuts each pair of fences with what lies between and joins the text around it, so "a```b```c"
// gives "ac". An opening fence without a partner stays, with all that follows it.
std::string without_fences(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t open = text.find("```");
    const std::size_t close = open == std::string_view::npos ? open : text.find("```", open + 3);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    text.remove_prefix(close + 3);
  }
  out.append(text);
  return out;
}

std::vector<std::vector<std::string>> reference(std::string_view text) {
  std::vector<MentionPattern> patterns = kPatterns;
  // Longest first, so "@architect" is tried before its own prefix "@arch".
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const auto& a, const auto& b) { return a.pattern.size() > b.pattern.size(); });
  std::vector<std::vector<std::string>> groups;
  std::set<std::string> used;
  const std::string body = without_fences(text);
  // A view into body, which must stay alive and unchanged while the loop runs.
  std::string_view rest = body;
  while (!text.empty() && groups.size() < 2) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::string lower = orbana::parser::to_lower(line);
    for (const auto& p : patterns) {
      const std::string pat = orbana::parser::to_lower(p.pattern);
      if (!lower.starts_with(pat)) continue;
      if (lower.size() > pat.size()) {
        const char c = lower[pat.size()];
        // Going on lets a shorter pattern try the same line: "@dev-team2" fails "@dev-team" on the
        // "2", then "@dev" on the "-", and names nobody.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') continue;
      }
      std::vector<std::string> ids;
      for (const auto& id : p.agent_ids.empty() ? std::vector<std::string>{p.agent_id} : p.agent_ids) {
        if (!id.empty() && id != kCurrent) ids.push_back(id);
      }
      // The test for ids comes first, so a pattern that yields no one is never marked as used.
      if (!ids.empty() && used.insert(pat).second) groups.push_back(ids);
      // The first fit settles the line, even when it added no group.
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return groups;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbana::fuzz::as_text(data, size);
  std::vector<MentionPattern> patterns = kPatterns;
  const auto groups = orbana::parser::parse_a2a_mentions_multi(text, kCurrent, patterns);
  FUZZ_CHECK(groups == reference(text));

  // A fresh copy, so the second call does not depend on what the first did to its argument.
  patterns = kPatterns;
  const auto flat = orbana::parser::parse_a2a_mentions(text, kCurrent, patterns);
  // The flat list is the groups in order, without repeats, cut at two ids: "@arch" then "@dev"
  // gives "arch-short" and "dev-1", and "dev-2" is dropped.
  std::vector<std::string> expected;
  for (const auto& g : groups) {
    for (const auto& id : g) {
      if (expected.size() < 2 && std::find(expected.begin(), expected.end(), id) == expected.end()) {
        expected.push_back(id);
      }
    }
  }
  FUZZ_CHECK(flat == expected);
  return 0;
}
