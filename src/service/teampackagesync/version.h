#pragma once
// How the team package sync orders version texts. The market service
// marks packages by a rule of its own (market::compare_versions); the two
// differ on purpose.

#include <string_view>

namespace orbana::teampackagesync {

// -1, 0 or 1. An empty text is older than any other, two empty are equal.
// One leading lower-case "v" is dropped ("V" stays). The texts are split at
// every "."; each part, trimmed of white space, is a signed decimal integer
// (saturating at the int64 limits) or else 0, and a missing part is 0. The
// first differing position decides. So "v1.2" equals "1.2.0", "1.10" is
// newer than "1.9" and "1.0-beta" equals "1.0".
int compare_versions(std::string_view a, std::string_view b);

}  // namespace orbana::teampackagesync
