#pragma once
// How the market orders version texts when it marks offered packages.
// The team package sync compares by a rule of its own
// (teampackagesync::compare_versions); the two differ on purpose.

#include <string_view>

namespace orbana::market {

// -1, 0 or 1. Each text is cut at its first two dots into at most three
// parts (the third keeps any further dots); a part counts as the run of
// ASCII digits at its start (saturating at the largest int64), 0 when it
// starts otherwise or is missing. No prefix is stripped: "v1.2.0" reads as
// 0.2.0. Major first; the first difference decides.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace orbana::market
