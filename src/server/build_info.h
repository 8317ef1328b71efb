#pragma once
// The texts fixed when the program is built. A release build passes its own
// with -DORBANA_VERSION=... (and ORBANA_GIT_COMMIT, ORBANA_BUILD_TIME).

#include <string_view>

#include "api/system_routes.h"

#ifndef ORBANA_VERSION
#define ORBANA_VERSION "v1.2.3-20260425-150854"
#endif
#ifndef ORBANA_GIT_COMMIT
#define ORBANA_GIT_COMMIT "unknown"
#endif
#ifndef ORBANA_BUILD_TIME
#define ORBANA_BUILD_TIME "unknown"
#endif

namespace orbana::server {

inline constexpr std::string_view kVersion = ORBANA_VERSION;
inline constexpr std::string_view kGitCommit = ORBANA_GIT_COMMIT;
inline constexpr std::string_view kBuildTime = ORBANA_BUILD_TIME;

inline api::BuildInfo build_info() {
  return {std::string(kVersion), std::string(kGitCommit), std::string(kBuildTime)};
}

}  // namespace orbana::server
