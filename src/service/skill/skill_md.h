#pragma once
// The title and description a skill's SKILL.md gives; an import from a
// repository names the skill by the title.
//
//   auto [title, description] = skill::parse_skill_md(text);

#include <string>
#include <string_view>
#include <utility>

namespace orbana::skill {

// Title: the first line "#", white space, text (trimmed). Description: the
// text after the first "##" + "Description" heading up to the next "\n##"
// or the end (trimmed). Either may be empty. No front matter is read: a
// "---" block at the top is text like any other.
std::pair<std::string, std::string> parse_skill_md(std::string_view text);

}  // namespace orbana::skill
