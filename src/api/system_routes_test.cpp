/*
 * Calls the system handlers directly, with no server or router between, and compares status,
 * content type and body. A fake clock fixes the time that health reports, and a real SQLite file
 * in a temporary folder is closed midway to turn readiness from 200 to 503.
 */
#include "api/system_routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/time.h"
#include "db/store.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;

// These handlers ignore method and path, so one plain request serves them all. The response is
// moved out because the context ends with this function.
http::Response get(const http::Handler& h) {
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/";
  http::RequestContext ctx(std::move(req));
  h(ctx);
  return std::move(ctx.response());
}

const BuildInfo kBuild{"v1.2.3-20260425-150854", "unknown", "unknown"};

TEST(ExtractBaseVersion, CutsTheReleaseTextToItsBaseVersion) {
  struct Case {
    const char* in;
    const char* out;
  };
  // One "v" goes at most, so "vv2.0-rc1" gives "v2.0"; "vdev" becomes "dev" by that same rule,
  // while "Dev" stays, the comparison being case-sensitive.
  const Case cases[] = {
      {"v1.2.3-20260425-150854", "1.2.3"},
      {"dev", "dev"},
      {"1.4.0", "1.4.0"},
      {"vv2.0-rc1", "v2.0"},
      {"", ""},
      {"v", ""},
      {"-beta", ""},
      {"vdev", "dev"},
      {"Dev", "Dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_base_version(c.in), c.out) << '"' << c.in << '"';
}

TEST(SystemRoutes, HealthAndVersionAnswerTheBuildTextsInKeyOrder) {
  // 07:00:54.765 UTC: the odd milliseconds show that the answer drops them.
  FakeClock clock(std::chrono::sys_days(std::chrono::year(2026) / 4 / 25) + std::chrono::hours(7) +
                  std::chrono::seconds(54) + std::chrono::milliseconds(765));
  http::Response health = get(health_handler(kBuild, clock));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.get("Content-Type"), "application/json; charset=utf-8");
  std::smatch m;
  const std::regex shape(
      R"re(^\{"buildTime":"unknown","gitCommit":"unknown","status":"ok","time":"([^"]+)","version":"v1\.2\.3-20260425-150854"\}$)re");
  ASSERT_TRUE(std::regex_match(health.body, m, shape)) << health.body;
  // Local time to the second: a whole-second text with "Z" or "+hh:mm".
  const std::string time = m[1];
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << time;
  // The machine's time zone is unknown here, so the text is parsed back and compared as an
  // instant.
  auto parsed = parse_rfc3339(time);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, std::chrono::floor<std::chrono::seconds>(clock.now()));

  http::Response version = get(version_handler(kBuild));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(version.body, R"({"baseVersion":"1.2.3","version":"v1.2.3-20260425-150854"})");
}

TEST(SystemRoutes, ReadyFollowsTheDatabase) {
  // mkdtemp() writes the final name over the X's, hence an array and not a literal.
  char tmpl[] = "/tmp/orbana-ready-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  config::DatabaseConfig cfg;
  cfg.type = "sqlite";
  cfg.path = (dir / "orbana.db").string();
  auto db = db::new_db(cfg);
  ASSERT_TRUE(db) << db.error().message();
  // One handler serves both sides of close(), so a remembered first answer would fail the second
  // check.
  const http::Handler ready = ready_handler(**db);

  http::Response up = get(ready);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(up.body, R"({"status":"ready"})");

  (*db)->close();
  http::Response down = get(ready);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(down.body, R"({"error":"database","status":"not ready"})");
  // Health never asks the database.
  EXPECT_EQ(get(health_handler(kBuild)).status, 200);

  fs::remove_all(dir);
}

}  // namespace
}  // namespace orbana::api
