#pragma once
// Telling a repository's "not found" from its other errors.

#include <string>

#include "base/error.h"

namespace orbana::skill {

// True when a repository's error says the row is missing: the repositories
// report that in the text ("... not found"), not in a kind of its own.
inline bool says_not_found(const Error& e) { return e.message().find("not found") != std::string::npos; }

}  // namespace orbana::skill
