#pragma once
// The check-interval test for markets: five cron fields, in the narrow
// forms the market settings accept.

#include <string_view>

namespace orbana::market {

// True when `text` is exactly five fields separated by single spaces, each
// of a form its position accepts:
//   minute   *, 0-59 (one or two digits), */N, M-M, M,M,...
//   hour     *, 0-23, */N, d-d, 1x-1x, 2[0-3]-d, d,d,...
//   day      *, 1-31, */N, d-d, [12]x-d, 3[01]-d
//   month    *, 1-12, */N, d-d, 1[0-2]-d
//   weekday  *, 0-6, */N, [0-6]-[0-6]
// So "9-17" and "8,12" are refused as hours while "23-5" is accepted, and
// "24h" (what a new market starts with) is refused.
bool validate_cron(std::string_view text);

}  // namespace orbana::market
