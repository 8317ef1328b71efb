#pragma once
// Reading files out of clones, for the market and the team package sync.

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"

namespace orbana::market {

// The first `limit` bytes of the file (all of it when shorter). Fails with
// "open <path>: <reason>" or "read <path>: <reason>"; a folder fails to
// read, and so does a symbolic link: a clone never leads reads outside it.
Result<std::string> read_file(const std::string& path,
                              std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace orbana::market
