/*
 * Pulls a title and a description out of Markdown text by two independent searches; a part that is
 * not found stays an empty string.
 */
#include "service/skill/skill_md.h"

#include <re2/re2.h>

namespace orbana::skill {

namespace {

std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::pair<std::string, std::string> parse_skill_md(std::string_view text) {
  static const RE2 kTitle(R"((?m)^#\s+(.+)$)");
  // The lazy group ends at the next line starting with "##" or at the end of the text: "##
  // Description\nFoo\n## Usage" gives "Foo".
  static const RE2 kDescription(R"((?s)##\s*Description\s*\n+(.+?)(?:\n##|$))");
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece title, description;
  std::pair<std::string, std::string> out;
  // The match points into `text`; trim returns a copy.
  if (RE2::PartialMatch(input, kTitle, &title)) out.first = trim(std::string_view(title.data(), title.size()));
  if (RE2::PartialMatch(input, kDescription, &description)) {
    out.second = trim(std::string_view(description.data(), description.size()));
  }
  return out;
}

}  // namespace orbana::skill
