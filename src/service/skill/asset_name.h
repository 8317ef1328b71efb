#pragma once
// The one rule for turning a catalogue asset's name into a file or folder
// name. New skills and settings packages are refused any other name; older
// rows may still hold one, so every helper that touches the file system asks
// is_plain_component first and leaves the disk alone for any other name.
//
//   auto name = skill::stored_asset_name(req.name);
//   if (!name) return fail(ErrorKind::Invalid, std::string(skill::kSkillNameRuleText));
//   row.name = *name;  // the form lists, folders and lookups all use

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbana::skill {

// True for one plain path component: not empty, not "." or "..", no "/",
// "\" or ":" (which also rules out a drive prefix such as "C:"), no control
// character (NUL included), and no leading "." (no hidden folder such as
// ".ssh", and nothing that could meet the importers' own ".temp").
inline bool is_plain_component(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// Longest stored name, in UTF-8 bytes: well inside one folder name's limit.
inline constexpr std::size_t kMaxAssetNameBytes = 100;

// The form a new asset name is stored and shown in: `raw` in Unicode
// normalization form C, so two spellings of one name are one name. Nothing
// when the name could not be shown or used honestly: not UTF-8, not a plain
// component, a leading "-" (read as an option by command-line tools), a
// control, format (bidirectional overrides, zero-width characters), line or
// paragraph separator character anywhere, or over kMaxAssetNameBytes once
// normalized.
std::optional<std::string> stored_asset_name(std::string_view raw);

// The spellings a stored row of the name `stored` (a stored_asset_name
// result) may hold: that form first, then the decomposed form (NFD) that
// rows stored before names were composed may hold, when it differs. Rows
// are matched by name through these, so one name never gets a look-alike
// second row.
std::vector<std::string> stored_name_spellings(std::string_view stored);

// True when stored_asset_name refuses `raw` at least for its length: over
// kMaxAssetNameBytes once normalized (or far over it before).
bool asset_name_too_long(std::string_view raw);

// The answer to a skill name that stored_asset_name refuses.
inline constexpr std::string_view kSkillNameRuleText =
    "技能名称无效：必须是单个目录名，不能以 . 开头，不能包含 / \\ : 或控制字符";

}  // namespace orbana::skill
