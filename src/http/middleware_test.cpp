/*
 * Drives the middleware through a real Router with requests built in memory, without a socket.
 * Most tests register small handlers that count calls or set flags, so they can tell an answer
 * made by the middleware from one made by a handler. Reports, refusals and log entries are caught
 * in local vectors by callbacks that hold references to them. The tables for CORS and crash
 * recovery reuse one router for all their rows, so the state they check is reset before each
 * request.
 */
#include "http/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orbana::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fills the fields a server would, with a fixed peer that client_ip() falls back to when no
// forwarding header is given.
Request make_request(std::string method, std::string target, std::vector<Headers::Entry> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  const std::size_t q = target.find('?');
  // For "/boom?x=1" the path is "/boom" and the raw query "x=1". Without a "?" find() gives npos,
  // so substr takes the whole target and the query stays empty.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.query = QueryParams::parse(r.raw_query);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  r.remote_ip = "192.0.2.7";
  r.remote_address = "192.0.2.7:40000";
  return r;
}

Response run(const Router& router, Request req) {
  RequestContext ctx(std::move(req));
  router.dispatch(ctx);
  // The response is moved out because the context that owns it ends with this function. A stream
  // set on it would not have been run.
  return std::move(ctx.response());
}

TEST(Recovery, ACrashBecomesAnEmpty500ThatKeepsTheCorsHeaders) {
  struct Case {
    const char* name;
    bool debug;
    std::function<void()> crash;  // empty: the handler answers normally
    const char* value;
  };
  // The rows cover an exception with a text, a thrown value that is no std::exception and so gets
  // the fixed text, and a plain answer that must cause no report.
  const Case cases[] = {
      {"std exception, debug", true, [] { throw std::runtime_error("boom: nil map"); }, "boom: nil map"},
      {"other exception, release", false, [] { throw 42; }, "unknown exception"},
      {"no crash", true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reports;
    Router router;
    // Recovery is registered first so that it wraps everything after it. CORS comes next and has
    // set its headers by the time a handler throws.
    router.use(recovery({.debug = c.debug, .report = [&](std::string_view r) { reports.emplace_back(r); }}));
    router.use(cors_middleware([](std::string_view, std::string_view) { return true; }));
    bool after_crash = false;
    router.get("/boom", [&](RequestContext& ctx) {
      // Leaves a 201, a JSON body and a Content-Type behind before the crash, so the checks below
      // show that recovery clears all three.
      ctx.response().set_json(201, Json{{"partial", true}});
      if (c.crash) c.crash();
    });
    auto group = router.group("/g");
    // Sits between recovery and the handler and calls next() itself, to show that an exception
    // also passes through a nested middleware and skips the rest of it.
    group.use([&](RequestContext& ctx) {
      ctx.next();
      after_crash = true;  // unwound past: must not run
    });
    group.get("/boom", [&](RequestContext&) {
      if (c.crash) c.crash();
    });

    for (const char* path : {"/boom", "/g/boom"}) {
      SCOPED_TRACE(path);
      reports.clear();
      // The query token and the Authorization value hold the same secret word, so one search of
      // the report covers both.
      Response resp = run(router, make_request("GET", std::string(path) + "?x=1&callbackToken=s3cret",
                                               {{"Authorization", "Bearer s3cret"}, {"X-Trace", "abc"}}));
      EXPECT_EQ(resp.headers.get("Access-Control-Allow-Origin"), "*");
      // The CORS header is checked for every row; what follows applies only to crashes.
      if (!c.crash) {
        EXPECT_TRUE(reports.empty());
        continue;
      }
      EXPECT_EQ(resp.status, 500);
      EXPECT_EQ(resp.body, "");
      EXPECT_FALSE(resp.headers.has("Content-Type"));
      EXPECT_FALSE(after_crash);
      // Asserted, not just expected, because the next line reads the first element.
      ASSERT_EQ(reports.size(), 1u);
      const std::string& report = reports[0];
      EXPECT_THAT(report, ::testing::StartsWith("[Recovery] "));
      // The value must stand on a line of its own. A report without frames would end one byte
      // after it, at the newline, so the length check below can pass only if more text follows.
      EXPECT_THAT(report, HasSubstr("\n" + std::string(c.value) + "\n"));
      // Frames follow the value.
      EXPECT_GT(report.size(), report.find(c.value) + std::string(c.value).size() + 2);
      // Holds in both modes: debug masks the secrets, and the other mode prints no request at all.
      EXPECT_THAT(report, Not(HasSubstr("s3cret")));
      if (c.debug) {
        EXPECT_THAT(report, HasSubstr("GET " + std::string(path) + "?x=1&callbackToken=***\n"));
        EXPECT_THAT(report, HasSubstr("Authorization: *\n"));
        EXPECT_THAT(report, HasSubstr("X-Trace: abc\n"));
      } else {
        EXPECT_THAT(report, Not(HasSubstr("X-Trace")));
      }
    }
    if (!c.crash) {
      // The handler's own status survives when nothing throws.
      EXPECT_EQ(run(router, make_request("GET", "/boom")).status, 201);
    }
  }
}

TEST(RedactSecretQuery, CallbackTokensNeverReachTheLog) {
  // Keys are compared decoded but written as they came: "%54" is "T", so the third row is masked
  // with its escape kept. A longer key that merely begins with the secret name, and the name used
  // as a value, stay untouched, as does the empty pair between two "&".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"invocationId=1&callbackToken=s3cret&limit=5", "invocationId=1&callbackToken=***&limit=5"},
      {"callback%54oken=s3cret", "callback%54oken=***"},
      {"callbackToken=a&callbackToken=b", "callbackToken=***&callbackToken=***"},
      {"callbackToken", "callbackToken"},  // no value to hide
      {"callbackTokens=x&&a=callbackToken", "callbackTokens=x&&a=callbackToken"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_secret_query(in), want) << in;
}

TEST(Cors, SetsHeadersEndsPreflightsAndRefusesForeignOrigins) {
  // Collects the Host given to the check on each call; the end of the test verifies them together.
  std::vector<std::string> hosts_seen;
  const OriginCheck check = [&](std::string_view origin, std::string_view host) {
    hosts_seen.emplace_back(host);
    return origin == "http://127.0.0.1:26305" || origin == "https://ok.example";
  };
  int handled = 0;
  int logged = 0;
  std::vector<RequestLogEntry> refusals;
  Router router;
  // CORS comes before the logger, so a request that CORS ends never reaches the logger and only
  // log_refusal can report it.
  router.use(cors_middleware(check, {.sandboxed_routes = {"/preview/:id/*path"},
                                     .log_refusal = [&](const RequestLogEntry& e) { refusals.push_back(e); }}));
  router.use(request_logger([&](const RequestLogEntry&) { ++logged; }));
  router.get("/api", [&](RequestContext& ctx) {
    ++handled;
    ctx.response().set_text(200, "api");
  });
  // OPTIONS is registered as well, so a preflight for this path has a route and a handler, and the
  // zero handler count shows that CORS ended it.
  for (const char* method : {"GET", "OPTIONS"}) {
    router.handle(method, "/preview/:id/*path", [&](RequestContext& ctx) {
      ++handled;
      ctx.response().set_text(200, "file");
    });
  }
  // Answers paths without a route, which lets the "/nowhere" rows show that the middleware runs
  // for them too.
  router.no_route([&](RequestContext& ctx) {
    ++handled;
    ctx.response().set_text(200, "index");
  });

  struct Case {
    const char* method;
    const char* path;
    const char* origin;  // "" = no Origin header
    int status;
    bool cors_headers;
    bool reaches_handler;
  };
  // An origin the check refuses gets 403 even for OPTIONS, because the refusal is decided before
  // the preflight answer. The sandboxed route excuses only the exact Origin "null": another site's
  // origin and the spelling "NULL" are still refused there.
  const Case cases[] = {
      {"OPTIONS", "/api", "", 204, true, false},
      {"OPTIONS", "/nowhere", "", 204, true, false},
      {"OPTIONS", "/api", "https://ok.example", 204, true, false},
      {"GET", "/api", "", 200, true, true},
      {"POST", "/nowhere", "", 200, true, true},
      {"GET", "/api", "http://127.0.0.1:26305", 200, true, true},
      {"GET", "/api", "https://evil.example", 403, false, false},
      {"OPTIONS", "/api", "https://evil.example", 403, false, false},
      {"POST", "/nowhere", "null", 403, false, false},
      // A sandboxed document reaches its own files, and nothing else.
      {"GET", "/preview/1/app.js", "null", 200, true, true},
      {"OPTIONS", "/preview/1/app.js", "null", 204, true, false},
      {"GET", "/api", "null", 403, false, false},
      {"GET", "/preview/1/app.js", "https://evil.example", 403, false, false},
      {"GET", "/preview/1/app.js", "NULL", 403, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " origin=" + c.origin);
    // The handlers hold references to these, so they are set back to zero for each row.
    handled = logged = 0;
    refusals.clear();
    std::vector<Headers::Entry> headers{{"Host", "127.0.0.1:26305"}};
    // The header is left out for "", because a request without an Origin is the case under test.
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    Response resp = run(router, make_request(c.method, c.path, headers));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(handled, c.reaches_handler ? 1 : 0);
    // The logger runs after CORS: a preflight that CORS ends is not logged,
    // and a refusal is logged by CORS itself.
    EXPECT_EQ(logged, c.reaches_handler ? 1 : 0);
    // A refusal is reported exactly once and nothing else is; the assertion also guards the
    // element reads below.
    ASSERT_EQ(refusals.size(), c.status == 403 ? 1u : 0u);
    if (c.status == 403) {
      EXPECT_EQ(refusals[0].method, c.method);
      EXPECT_EQ(refusals[0].path, c.path);
      EXPECT_EQ(refusals[0].status, 403);
      // These requests carry no forwarding header, so the peer's address is reported.
      EXPECT_EQ(refusals[0].client_ip, "192.0.2.7");
    }
    if (c.cors_headers) {
      EXPECT_EQ(resp.headers.get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(resp.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(resp.headers.get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    } else {
      // Without this header a browser keeps the page from reading the refusal.
      EXPECT_FALSE(resp.headers.has("Access-Control-Allow-Origin"));
    }
    if (c.status == 204) {
      EXPECT_EQ(resp.body, "");
    } else if (c.status == 403) {
      EXPECT_EQ(resp.body, R"({"error":"origin not allowed"})");
    }
  }
  // Makes sure the check was called at all; the loop below would pass on an empty list.
  EXPECT_FALSE(hosts_seen.empty());
  for (const auto& h : hosts_seen) EXPECT_EQ(h, "127.0.0.1:26305");

  // Without a check nothing that names an Origin gets through.
  Router closed;
  // A null check refuses whatever names an Origin, while a request without one still passes.
  closed.use(cors_middleware(nullptr));
  closed.get("/api", [](RequestContext& ctx) { ctx.response().set_text(200, "api"); });
  EXPECT_EQ(run(closed, make_request("GET", "/api", {{"Origin", "https://ok.example"}})).status, 403);
  EXPECT_EQ(run(closed, make_request("GET", "/api")).status, 200);
}

// What a browser says of where a request comes from decides under the API
// prefix only, and only for routes that do not serve a sandboxed page's
// own files; a trusted origin of another site passes.
TEST(Cors, RefusesRequestsABrowserMarksAsFromAnotherSiteUnderTheApi) {
  std::vector<RequestLogEntry> refusals;
  int handled = 0;
  Router router;
  // The check accepts two origins but only one of them is listed. That keeps the two rules apart:
  // the other passes the check and is still refused once the request is marked cross-site.
  router.use(cors_middleware(
      [](std::string_view origin, std::string_view) {
        return origin == "http://127.0.0.1:26305" || origin == "http://127.0.0.1:5173";
      },
      {.sandboxed_routes = {"/api/v1/sandbox/:id/proxy/*path"},
       .guarded_prefix = "/api/v1",
       .listed_origin = [](std::string_view origin) { return origin == "http://127.0.0.1:5173"; },
       .log_refusal = [&](const RequestLogEntry& e) { refusals.push_back(e); }}));
  // One ordinary route under the prefix, one sandboxed route under it, one outside it, and
  // "/api/v10", which shares the prefix's letters but not its last segment.
  for (const char* path : {"/api/v1/files/image", "/api/v1/sandbox/:id/proxy/*path", "/health", "/api/v10"}) {
    router.get(path, [&](RequestContext& ctx) {
      ++handled;
      ctx.response().set_text(200, "ok");
    });
  }
  router.no_route([&](RequestContext& ctx) {
    ++handled;
    ctx.response().set_text(200, "index");
  });

  struct Case {
    const char* target;
    const char* site;    // Sec-Fetch-Site; "" = none
    const char* origin;  // "" = none
    int status;
  };
  // Rows without an Origin skip the origin check, so their 403 can come only from the fetch
  // metadata. "Cross-Site" shows that letter case does not matter, and the bare "/api/v1" that the
  // prefix itself is guarded. The "null" row on the image route is already refused by the origin
  // check.
  const Case cases[] = {
      {"/api/v1/files/image?path=a.html", "cross-site", "", 403},
      {"/api/v1/files/image?path=a.html", "same-site", "", 403},
      {"/api/v1/files/image?path=a.html", "Cross-Site", "", 403},
      {"/api/v1/files/image?path=a.html", "same-origin", "", 200},
      {"/api/v1/files/image?path=a.html", "none", "", 200},
      {"/api/v1/files/image?path=a.html", "", "", 200},
      // An encoded path is refused all the same.
      {"/api/v1/files/%69mage", "cross-site", "", 403},
      // Without a route the index page answers, still not for other sites.
      {"/api/v1/markets/packages?forceRefresh=true", "cross-site", "", 403},
      {"/api/v1", "same-site", "", 403},
      {"/api/v1/files/image", "same-site", "http://127.0.0.1:5173", 200},
      {"/api/v1/files/image", "cross-site", "http://127.0.0.1:5173", 200},
      // The server's own origin is not a listed one; another site never sends it.
      {"/api/v1/files/image", "cross-site", "http://127.0.0.1:26305", 403},
      {"/api/v1/files/image", "cross-site", "null", 403},
      // A preview's page loads its own files from another site.
      {"/api/v1/sandbox/1/proxy/app.js", "cross-site", "", 200},
      {"/api/v1/sandbox/1/proxy/app.js", "cross-site", "null", 200},
      {"/health", "cross-site", "", 200},
      {"/api/v10", "cross-site", "", 200},
      {"/", "cross-site", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " site=" + c.site + " origin=" + c.origin);
    refusals.clear();
    handled = 0;
    std::vector<Headers::Entry> headers{{"Host", "127.0.0.1:26305"}};
    // An empty entry sends no header, as a client that is not a browser would.
    if (*c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    Response resp = run(router, make_request("GET", c.target, headers));
    EXPECT_EQ(resp.status, c.status);
    // A request that passes reaches exactly one handler, either its route's or the index page.
    EXPECT_EQ(handled, c.status == 403 ? 0 : 1);
    ASSERT_EQ(refusals.size(), c.status == 403 ? 1u : 0u);
    if (c.status == 403) {
      EXPECT_EQ(resp.body, R"({"error":"origin not allowed"})");
      EXPECT_FALSE(resp.headers.has("Access-Control-Allow-Origin"));
      const std::string_view target(c.target);
      // The refusal entry must carry the path and the query apart, cut at the first "?", with an
      // empty query when there is none.
      EXPECT_EQ(refusals[0].path, target.substr(0, target.find('?')));
      EXPECT_EQ(refusals[0].query, target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1));
    }
  }
}

TEST(Inert, WrapsWhateverTheHandlerAnswered) {
  Router router;
  // The handler answers an HTML page with a script and knows nothing of the wrapper; the checks
  // below show that its type was replaced after it returned.
  router.get("/file", inert([](RequestContext& ctx) {
               ctx.response().set_data(200, "text/html; charset=utf-8", "<script>alert(1)</script>");
             }));
  const Response resp = run(router, make_request("GET", "/file"));
  EXPECT_EQ(resp.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(resp.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(resp.headers.get("Content-Disposition"), "attachment");
}

TEST(RequestLogger, ReportsTheRequestAsReceivedWithItsFinalStatusAndTime) {
  // Time moves only where the test advances it, so latencies can be compared exactly.
  FakeClock clock;
  std::vector<RequestLogEntry> entries;
  Router router;
  router.use(request_logger([&](const RequestLogEntry& e) { entries.push_back(e); }, clock));
  router.get("/items/:id", [&](RequestContext& ctx) {
    // Advanced inside the handler, so the 1500 ms fall between the logger's two clock readings.
    clock.advance(std::chrono::milliseconds(1500));
    ctx.request().path = "/rewritten";  // the entry keeps what arrived
    ctx.request().raw_query.clear();
    ctx.response().set_text(201, "made");
  });

  // The whole forwarding list is valid here, so its first address is the client's.
  run(router, make_request("GET", "/items/a%20b?x=1&y=%20z", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}));
  // A forwarding list with a bad entry is not believed; X-Real-IP is next.
  run(router, make_request("DELETE", "/nowhere", {{"X-Forwarded-For", "203.0.113.9, junk"}, {"X-Real-IP", "2001:db8::1"}}));
  // Has no forwarding header at all, so the entry must show the peer.
  run(router, make_request("GET", "/items/1"));

  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].method, "GET");
  // The escape is kept as it arrived, and the handler's rewritten path must not show up here.
  EXPECT_EQ(entries[0].path, "/items/a%20b");
  EXPECT_EQ(entries[0].query, "x=1&y=%20z");
  EXPECT_EQ(entries[0].status, 201);
  EXPECT_EQ(entries[0].latency, std::chrono::milliseconds(1500));
  EXPECT_EQ(entries[0].client_ip, "203.0.113.9");

  EXPECT_EQ(entries[1].method, "DELETE");
  EXPECT_EQ(entries[1].path, "/nowhere");
  EXPECT_EQ(entries[1].query, "");
  // No handler is set for unknown paths, and the router's own 404 is still logged.
  EXPECT_EQ(entries[1].status, 404);
  // No handler ran to advance the clock, so exactly zero time has passed.
  EXPECT_EQ(entries[1].latency, std::chrono::nanoseconds(0));
  EXPECT_EQ(entries[1].client_ip, "2001:db8::1");

  EXPECT_EQ(entries[2].client_ip, "192.0.2.7");
}

}  // namespace
}  // namespace orbana::http
