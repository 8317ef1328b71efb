#pragma once
// The routes that belong to no resource: liveness, version and readiness.
// Start-up mounts them as GET "/health", GET "/api/v1/system/version" and
// GET "/ready", in that order.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "db/database.h"
#include "http/router.h"

namespace orbana::api {

// The texts fixed when the program is built.
struct BuildInfo {
  std::string version;
  std::string git_commit;
  std::string build_time;
};

// "v1.2.3-20260425-150854" -> "1.2.3": "dev" stays "dev"; otherwise one
// leading "v" goes and the text is cut before its first "-".
std::string extract_base_version(std::string_view version);

// 200 {"buildTime","gitCommit","status":"ok","time","version"}; the time is
// now, local, RFC 3339 to the second. Never touches the database.
http::Handler health_handler(BuildInfo build, const Clock& clock = Clock::system());

// 200 {"baseVersion","version"}.
http::Handler version_handler(const BuildInfo& build);

// Pings the database: 200 {"status":"ready"}, or 503
// {"error":"database","status":"not ready"} without the cause.
http::Handler ready_handler(db::Database& db);

}  // namespace orbana::api
