/*
 * Compares characters with ASCII ranges, independent of locale: "a-1" passes, while "1st", "a_b"
 * and "" fail.
 */
#include "service/markdownasset/service.h"

namespace orbana::markdown_asset {

bool is_valid_name(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orbana::markdown_asset
