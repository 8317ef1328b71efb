#pragma once
// Folder creation shared by the log writers and the services that keep
// files of their own.

#include <string>

#include "base/error.h"

namespace orbana::platform {

// Creates `path` and its missing parents with `mode`; an existing folder is
// fine. Fails with "mkdir <folder>: <reason>", NotFound when a parent
// cannot be reached, else Internal.
Status make_dirs(const std::string& path, unsigned mode);

}  // namespace orbana::platform
