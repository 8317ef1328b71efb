/*
 * Orders two version texts by comparing their dotted parts as numbers, left to right.
 * compare_versions drops the prefix, split_dots cuts the rest into parts and part_value reads each
 * part as an int64. The parts are views into the caller's texts, so no characters are copied.
 */
#include "service/teampackagesync/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace orbana::teampackagesync {

namespace {

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A signed decimal integer with an optional sign, saturating at the int64
// limits; anything else is 0.
std::int64_t part_value(std::string_view part) {
  part = trim_space(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  // from_chars stops at the first non-digit and would read "12rc" as 12. This check makes such a
  // part 0, and a second sign, as in "--5", as well.
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const bool too_large = ec == std::errc::result_out_of_range;
  if (negative) {
    // -2^63 itself and anything beyond it read as the smallest int64.
    if (too_large || magnitude > kLimit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  return too_large || magnitude > kLimit ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(magnitude);
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and a text without a dot gives one part.
std::vector<std::string_view> split_dots(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  // Tested before the "v" is dropped, so "v" alone is newer than "" yet equals "0".
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  const auto pa = split_dots(a);
  const auto pb = split_dots(b);
  // For "1.10" and "1.9" the first parts tie at 1, then 10 against 9 returns 1.
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = i < pa.size() ? part_value(pa[i]) : 0;
    const std::int64_t y = i < pb.size() ? part_value(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace orbana::teampackagesync
