/*
 * Drives a fully mounted router in process, without a socket: requests are built by hand,
 * dispatched, and judged by the response, the log lines, the printed routes and the crash reports.
 * The fixture supplies a temporary web folder, a SQLite database, an in-memory log sink and two
 * API routes, one that echoes and one that throws. The first test runs a table of requests in
 * release mode, the second checks what debug mode adds.
 */
#include "server/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "db/store.h"
#include "log/test_memory_sink.h"
#include "server/build_info.h"

namespace orbana::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using log::testing::MemorySink;

// Each test gets its own folder and database. Printed lines and crash reports collect over the
// whole test, so checks at its end cover every call made.
class ServerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/orbana-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "web" / "assets");
    std::ofstream(root_ / "web" / "index.html") << "<html>client</html>";
    std::ofstream(root_ / "web" / "assets" / "app.js") << "app";
    config::DatabaseConfig dbc;
    dbc.type = "sqlite";
    dbc.path = (root_ / "orbana.db").string();
    auto db = db::new_db(dbc);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    logger_ = std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{{sink_}}, sink_);
  }
  void TearDown() override {
    // The database file lies under root_, so it is closed before the folder is removed.
    db_->close();
    fs::remove_all(root_);
  }

  // The callbacks capture this, so a router built from the result must not be dispatched after the
  // fixture is gone.
  RouterSetup setup(RouterMode mode) {
    RouterSetup s;
    s.mode = mode;
    s.build = build_info();
    s.allowed_origins = {"https://team.example"};
    s.web_root = root_ / "web";
    s.mount_api = [](http::RouteGroup& api) {
      api.post("/echo", [](http::RequestContext& ctx) {
        ctx.response().set_data(200, "application/json; charset=utf-8", std::string(ctx.request().body.view()));
      });
      api.get("/crash", [](http::RequestContext& ctx) {
        // A complete 200 answer is set before the throw, so the 500 the test expects shows that
        // recovery replaces it.
        ctx.response().set_json(200, Json{{"half", "done"}});
        throw std::logic_error("index out of range");
      });
    };
    s.print = [this](std::string_view line) { printed_ += line; };
    s.crash_report = [this](std::string_view r) { crashes_.emplace_back(r); };
    return s;
  }

  // Splits the target at its first question mark: "/api/v1/echo?x=1" gives path "/api/v1/echo" and
  // raw query "x=1". Without one, substr takes the whole target as the path and the query stays
  // unset.
  static http::Response call(const http::Router& r, std::string method, std::string target,
                             std::vector<http::Headers::Entry> headers = {}, std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    const std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.body = std::move(body);
    req.remote_ip = "127.0.0.1";
    http::RequestContext ctx(std::move(req));
    r.dispatch(ctx);
    return std::move(ctx.response());
  }

  fs::path root_;
  std::unique_ptr<db::Database> db_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<log::Logger> logger_;
  std::string printed_;
  std::vector<std::string> crashes_;
};

// One router serves the whole table, so the cases also show that a refused or crashed request
// leaves it usable. A request without a route gets the client's page whatever its method, hence
// 200 for POST /health.
TEST_F(ServerRoutes, MountsInOrderBehindTheThreeMiddleware) {
  http::Router router;
  ASSERT_TRUE(setup_router(router, *logger_, *db_, setup(RouterMode::Release)));
  const std::vector<http::Headers::Entry> local = {{"Host", "127.0.0.1:26305"}};

  struct Case {
    const char* method;
    const char* target;
    std::vector<http::Headers::Entry> headers;
    int status;
    const char* body;  // "" = not checked
    const char* log;   // expected level of the "HTTP Request" entry; "" = no entry
  };
  const Case cases[] = {
      {"GET", "/health", {}, 200, "", "INFO"},
      {"GET", "/ready", {}, 200, R"({"status":"ready"})", "INFO"},
      {"GET", "/api/v1/system/version", {}, 200, R"({"baseVersion":"1.2.3","version":"v1.2.3-20260425-150854"})",
       "INFO"},
      {"POST", "/api/v1/echo?x=1", {}, 200, R"({"ping":1})", "INFO"},
      // Under the API prefix without a route: still the client's page.
      {"GET", "/api/v1/nope", {}, 200, "", "INFO"},
      {"POST", "/health", {}, 200, "", "INFO"},
      {"GET", "/favicon.ico", {}, 404, "404 page not found", "ERROR"},
      {"GET", "/assets/..%2f..%2fetc/passwd", {}, 400, "invalid URL path", "ERROR"},
      // Redirects for a trailing slash come before every middleware.
      {"GET", "/health/", {}, 301, "", ""},
      {"POST", "/api/v1/echo/", {}, 307, "", ""},
      {"OPTIONS", "/api/v1/echo", {}, 204, "", ""},
      {"GET", "/api/v1/crash", {}, 500, "", ""},
      // Refusals of the origin check are logged like every other request.
      {"GET", "/ready", {{"Origin", "http://localhost:5173"}}, 403, R"({"error":"origin not allowed"})", "ERROR"},
      {"GET", "/ready", {{"Origin", "https://team.example"}}, 200, "", "INFO"},
      {"POST", "/api/v1/echo", {{"Origin", "https://evil.example"}}, 403, "", "ERROR"},
      // What the browser says of the page that sent it.
      {"GET", "/api/v1/system/version?a=1", {{"Sec-Fetch-Site", "cross-site"}}, 403, R"({"error":"origin not allowed"})",
       "ERROR"},
      {"GET", "/api/v1/nope", {{"Sec-Fetch-Site", "same-site"}}, 403, "", "ERROR"},
      {"GET", "/api/v1/system/version", {{"Sec-Fetch-Site", "same-origin"}}, 200, "", "INFO"},
      {"GET", "/api/v1/system/version", {{"Sec-Fetch-Site", "none"}}, 200, "", "INFO"},
      {"POST", "/api/v1/echo", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://team.example"}}, 200, "", "INFO"},
      {"GET", "/health", {{"Sec-Fetch-Site", "cross-site"}}, 200, "", "INFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto headers = local;
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    http::Response r = call(router, c.method, c.target, headers, R"({"ping":1})");
    EXPECT_EQ(r.status, c.status);
    if (*c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    const bool redirect = c.status == 301 || c.status == 307;
    // The header is expected even on errors such as 404 and 500, and without an Origin; only
    // redirects, sent before the middleware, and refusals lack it.
    EXPECT_EQ(r.headers.has("Access-Control-Allow-Origin"), !redirect && c.status != 403);

    // Emptied in every case, also when nothing is expected, so a stray entry fails the case that
    // wrote it.
    const std::vector<std::string> lines = sink_->take();
    if (!*c.log) {
      EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // time, level, caller, message, fields: the fields in their fixed order.
    const std::string& line = lines[0];
    EXPECT_THAT(line, HasSubstr(std::string("\t") + c.log + "\t"));
    const std::string path(std::string_view(c.target).substr(0, std::string_view(c.target).find('?')));
    // For "/api/v1/echo?x=1" the path has 12 characters and the target 16, so the query starts at
    // offset 13, past the question mark.
    const std::string query = path.size() < std::strlen(c.target) ? std::string(c.target + path.size() + 1) : "";
    // The latency differs between runs, so it is matched only as a number; the rest, field order
    // included, is fixed.
    EXPECT_THAT(line, ::testing::MatchesRegex(".*\tHTTP Request\t\\{\"method\": \"" + std::string(c.method) +
                                              "\", \"path\": \"" + path + "\", \"query\": \"" + query +
                                              "\", \"status\": " + std::to_string(c.status) +
                                              ", \"latency\": [0-9.e-]+, \"client_ip\": \"127.0.0.1\"\\}\n"));
  }

  // The client's own pages may be framed by themselves only; API answers
  // are no pages.
  for (const char* target : {"/", "/projects/1", "/assets/app.js", "/assets/missing.js", "/favicon.ico"}) {
    // "/projects/1" has no route and "/assets/missing.js" no file, so these two show the header on
    // the fallback page as well.
    EXPECT_EQ(call(router, "GET", target, local).headers.get("Content-Security-Policy"), "frame-ancestors 'self'")
        << target;
  }
  EXPECT_FALSE(call(router, "GET", "/api/v1/system/version", local).headers.has("Content-Security-Policy"));
  sink_->take();

  // The crash reached the report, and its answer kept the CORS headers.
  ASSERT_EQ(crashes_.size(), 1u);
  EXPECT_THAT(crashes_[0], HasSubstr("index out of range"));
  EXPECT_THAT(crashes_[0], ::testing::Not(HasSubstr("Host: ")));  // headers only in debug mode
  EXPECT_EQ(printed_, "");
}

TEST_F(ServerRoutes, DebugModeListsRoutesAndReportsRequestHeaders) {
  http::Router router;
  ASSERT_TRUE(setup_router(router, *logger_, *db_, setup(RouterMode::Debug)));
  for (const char* route : {"GET    /health ", "GET    /api/v1/system/version ", "GET    /ready ",
                            "GET    /assets/*filepath ", "HEAD   /favicon.ico "}) {
    // The method is padded to six characters and a space follows: "GET" is followed by four
    // spaces, "HEAD" by three. The path's trailing space keeps a longer path from matching.
    EXPECT_THAT(printed_, HasSubstr("[ORBANA-debug] " + std::string(route))) << printed_;
  }
  EXPECT_LT(printed_.find(" /health "), printed_.find(" /ready "));
  EXPECT_LT(printed_.find(" /ready "), printed_.find(" /assets/"));

  call(router, "GET", "/api/v1/crash", {{"Authorization", "Bearer abc"}, {"Host", "127.0.0.1"}});
  ASSERT_EQ(crashes_.size(), 1u);
  // The credential's value is masked, while Host is reported in full.
  EXPECT_THAT(crashes_[0], HasSubstr("Authorization: *\n"));
  EXPECT_THAT(crashes_[0], HasSubstr("Host: 127.0.0.1\n"));
}

}  // namespace
}  // namespace orbana::server
