#pragma once
// The one rule for turning a catalogue asset's name into a file or folder
// name. Rows may hold any name (imports and syncs write names as they come),
// so every helper that touches the file system asks this first and leaves
// the disk alone for any other name.

#include <string_view>

namespace orbana::skill {

// True for one plain path component: not empty, not "." or "..", no "/",
// "\" or NUL, and no drive prefix ("C:").
inline bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return false;
  }
  return true;
}

}  // namespace orbana::skill
