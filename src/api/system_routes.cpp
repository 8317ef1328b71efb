/*
 * Builds the handlers for liveness, version and readiness, each a closure that answers without
 * further set-up. Health reads the clock at every request, version sends a text encoded once, and
 * readiness pings the database each time. Clock and database are captured by reference, so both
 * must outlive the handlers.
 */
#include "api/system_routes.h"

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace orbana::api {

std::string extract_base_version(std::string_view version) {
  if (version == "dev") return "dev";
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  // Without a "-" find() gives npos and substr() keeps the whole text, so "1.4.0" is unchanged.
  return std::string(version.substr(0, version.find('-')));
}

// Members below are written in ascending key order, as clients expect.

http::Handler health_handler(BuildInfo build, const Clock& clock) {
  return [build = std::move(build), &clock](http::RequestContext& ctx) {
    ctx.response().set_json(200, Json{{"buildTime", build.build_time},
                                      {"gitCommit", build.git_commit},
                                      {"status", "ok"},
                                      {"time", format_rfc3339(clock.now())},
                                      {"version", build.version}});
  };
}

http::Handler version_handler(const BuildInfo& build) {
  // The answer never changes: encode it once.
  std::string body = dump_json(Json{{"baseVersion", extract_base_version(build.version)}, {"version", build.version}});
  // The closure owns the encoded text, so `build` need not outlive this call.
  return [body = std::move(body)](http::RequestContext& ctx) {
    ctx.response().set_data(200, "application/json; charset=utf-8", body);
  };
}

http::Handler ready_handler(db::Database& db) {
  return [&db](http::RequestContext& ctx) {
    if (db.ping(ctx.context())) {
      ctx.response().set_json(200, Json{{"status", "ready"}});
    } else {
      ctx.response().set_json(503, Json{{"error", "database"}, {"status", "not ready"}});
    }
  };
}

}  // namespace orbana::api
