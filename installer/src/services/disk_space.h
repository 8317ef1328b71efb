#pragma once
// Free and total space of the file system that holds a path.

#include <string_view>

#include "platform/system.h"
#include "services/records.h"

namespace orbana::installer {

// statvfs on the nearest existing folder of an absolute path; an empty or
// relative path gives 0 and 0. Never fails.
inline DiskSpaceInfo query_disk_space(std::string_view path) {
  const auto f = platform::disk_space(path);
  return {f.free, f.total};
}

}  // namespace orbana::installer
