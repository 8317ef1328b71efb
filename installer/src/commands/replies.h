#pragma once
// Reply pieces the command files share.

#include "base/json.h"

namespace orbana::installer::commands {

inline constexpr const char* kNoInstallDir = "Install directory not set";

// {"success": true}
inline Json success() {
  Json j = Json::object();
  j["success"] = true;
  return j;
}

}  // namespace orbana::installer::commands
