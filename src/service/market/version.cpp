/*
 * Orders two version texts by reading each as three numbers and comparing them from the left; no
 * text is rejected, so malformed ones still get a place.
 */
#include "service/market/version.h"

#include <array>
#include <cstdint>
#include <limits>

namespace orbana::market {

namespace {

// The run of ASCII digits at the start of `part`, saturating; 0 without one.
std::int64_t leading_number(std::string_view part) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    const int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined; once at kMax, further digits
    // leave it there.
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}

std::array<std::int64_t, 3> parse_version_parts(std::string_view v) {
  std::array<std::int64_t, 3> parts{0, 0, 0};
  for (std::size_t i = 0; i < 3 && !v.empty(); ++i) {
    const auto dot = i < 2 ? v.find('.') : std::string_view::npos;
    parts[i] = leading_number(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_version_parts(a);
  const auto pb = parse_version_parts(b);
  for (std::size_t i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace orbana::market
