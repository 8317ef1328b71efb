/*
 * Maps the configured text to a mode by exact, case-sensitive comparison, so "Release" and "
 * debug" both end in the Invalid error.
 */
#include "server/router_mode.h"

#include <string>

namespace orbana::server {

Result<RouterMode> parse_router_mode(std::string_view mode) {
  if (mode.empty() || mode == "debug") return RouterMode::Debug;
  if (mode == "release") return RouterMode::Release;
  if (mode == "test") return RouterMode::Test;
  return fail(ErrorKind::Invalid,
              "unknown server mode \"" + std::string(mode) + "\" (accepted: \"debug\", \"release\", \"test\")");
}

}  // namespace orbana::server
