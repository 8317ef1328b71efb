#pragma once
// File-system helpers shared by the log writers (not for other modules).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::log::detail {

// "op path: reason" for the current errno, e.g. "open /x/server.log: Is a directory".
Error errno_error(std::string_view op, std::string_view path, int err);

// Writes all of `data`, retrying on interruption and short writes. Counts
// the bytes that did reach the file in `written`.
Status write_fully(int fd, std::string_view data, std::string_view name, std::size_t& written);

// Joins a folder and a name and cleans the result lexically ("./logs/" +
// "a" gives "logs/a"), so logged paths read the same however the folder
// was spelled.
std::string join_path(std::string_view dir, std::string_view name);
std::string clean_path(std::string_view path);

}  // namespace orbana::log::detail
