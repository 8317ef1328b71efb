#include "http/router.h"

#include <gtest/gtest.h>

#include "http/test_http.h"

namespace orbana::http {
namespace {

using testing::TestServer;

Handler reply(std::string text) {
  return [text](RequestContext& ctx) { ctx.response().set_text(200, text); };
}

Handler reply_param(std::string prefix, std::string name) {
  return [prefix, name](RequestContext& ctx) { ctx.response().set_text(200, prefix + ctx.request().param(name)); };
}

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router& r = server_.router();
    r.get("/health", reply("health"));
    r.get("/agents/role", reply("static-role"));
    r.get("/agents/:id", reply_param("param:", "id"));
    r.get("/agents/:id/config", reply_param("config:", "id"));
    r.get("/assets/*filepath", reply_param("wild:", "filepath"));
    r.put("/items/", reply("items"));
    r.no_route(reply("no-route"));
    ASSERT_TRUE(r.status());
    server_.start();
  }

  TestServer server_;
};

TEST_F(RoutingTest, PicksRoutesByTheTreeRules) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;      // expected body, or "" for a redirect
    const char* location;  // expected Location of a redirect
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health", ""},
      // A static segment beats a parameter ...
      {"GET", "/agents/role", 200, "static-role", ""},
      {"GET", "/agents/abc", 200, "param:abc", ""},
      // ... but when the static branch dead-ends, the parameter gets its turn.
      {"GET", "/agents/role/config", 200, "config:role", ""},
      // Segments are decoded after splitting: an encoded slash stays in the value.
      {"GET", "/agents/a%2Fb", 200, "param:a/b", ""},
      {"GET", "/agents/%72ole", 200, "static-role", ""},
      {"GET", "/assets/js/app.js", 200, "wild:/js/app.js", ""},
      {"GET", "/assets/", 200, "wild:/", ""},
      // Trailing-slash redirects: 301 for GET, 307 for the rest, query kept.
      {"GET", "/assets", 301, "", "/assets/"},
      {"GET", "/health/", 301, "", "/health"},
      {"GET", "/health/?x=1&y=2", 301, "", "/health?x=1&y=2"},
      {"PUT", "/items", 307, "", "/items/"},
      // A route of another method only is no route at all (and no redirect).
      {"POST", "/health", 200, "no-route", ""},
      {"POST", "/items", 200, "no-route", ""},
      {"DELETE", "/agents/abc", 200, "no-route", ""},
      // Exact matching: no case folding, no slash cleaning, empty ids do not match.
      {"GET", "/Health", 200, "no-route", ""},
      {"GET", "//health", 200, "no-route", ""},
      {"GET", "/agents/", 200, "no-route", ""},
      {"GET", "/", 200, "no-route", ""},
      {"GET", "/bad%zz", 400, "400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ClientResponse r = server_.call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (*c.location) {
      EXPECT_EQ(r.headers.get("Location"), c.location);
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(RouterChainTest, MiddlewareWrapsInOrderAndGroupsKeepTheirOwn) {
  TestServer server;
  Router& r = server.router();
  auto wrap = [](std::string name) {
    return [name](RequestContext& ctx) {
      ctx.response().body += name + "<";
      ctx.next();
      ctx.response().body += ">" + name;
    };
  };
  r.use(wrap("g"));
  RouteGroup api = r.group("/api");
  api.use(wrap("m1"));
  RouteGroup v1 = api.group("/v1");
  v1.use(wrap("m2"));
  v1.use([](RequestContext& ctx) {
    if (ctx.request().headers.has("X-Stop")) {
      ctx.response().status = 403;
      ctx.response().body += "stop";
      ctx.abort();
    }
  });
  v1.get("/things/:id", [](RequestContext& ctx) { ctx.response().body += "h" + ctx.request().param("id"); });
  r.group("/plain").get("", [](RequestContext& ctx) { ctx.response().body += "p"; });
  r.get("/seen", [](RequestContext& ctx) { ctx.response().body += ctx.route(); });
  r.no_route([](RequestContext& ctx) { ctx.response().body += "nr"; });
  ASSERT_TRUE(r.status());
  server.start();

  EXPECT_EQ(server.call("GET", "/api/v1/things/7").body, "g<m1<m2<h7>m2>m1>g");
  // Group middleware stays with its group; global middleware runs for every route.
  EXPECT_EQ(server.call("GET", "/plain").body, "g<p>g");
  // The no-route handler runs behind the global middleware only.
  EXPECT_EQ(server.call("GET", "/api/v1/nothing").body, "g<nr>g");
  // abort() stops later handlers; the ones already running unwind normally.
  ClientResponse stopped = server.call("GET", "/api/v1/things/7", "", [] {
    Headers h;
    h.add("X-Stop", "1");
    return h;
  }());
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.body, "g<m1<m2<stop>m2>m1>g");
  // A trailing-slash redirect runs no middleware at all.
  ClientResponse redirected = server.call("GET", "/plain/");
  EXPECT_EQ(redirected.status, 301);
  EXPECT_EQ(redirected.body, "");
  EXPECT_EQ(server.call("GET", "/seen").body, "g</seen>g");
}

TEST(RouterChainTest, TrailingSlashRedirectNeverLeavesTheSite) {
  TestServer server;
  server.router().get("/:page", reply_param("page:", "page"));
  server.router().no_route(reply("no-route"));
  server.start();
  // Browsers read "/\evil.example" as "//evil.example": another site.
  testing::RawSocket sock(server.server().port());
  ASSERT_TRUE(sock.send_all("GET /\\evil.example/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = sock.read_head();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Location"), std::string::npos) << head;
  // The same redirect inside the site still happens.
  ClientResponse inside = server.call("GET", "/about/");
  EXPECT_EQ(inside.status, 301);
  EXPECT_EQ(inside.headers.get("Location"), "/about");
}

TEST(RouterSetupTest, ReportsMistakesInRoutes) {
  struct Case {
    const char* first;
    const char* second;
    const char* error_part;
  };
  const Case cases[] = {
      {"/agents/:id", "/agents/:agentId/x", "conflicts with ':id'"},
      {"/a/b", "/a/b", "route added twice"},
      {"/files/*path", "/files/*path", "route added twice"},
      {"/ok", "/files/*path/more", "wildcard"},
      {"/ok", "/x/:", "parameter without a name"},
      {"/ok", "relative", "must begin with '/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    Router r;
    r.get(c.first, reply("1"));
    r.get(c.second, reply("2"));
    auto st = r.status();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
  }
  Router fine;
  fine.get("/agents/:id", reply("1"));
  fine.post("/agents/:id", reply("2"));  // same place, same name, other method
  fine.get("/agents/:id/x", reply("3"));
  EXPECT_TRUE(fine.status());
}

// A body limit names a route exactly as added; one naming no route (a
// parameter of another name, another method, a path the tree only matches)
// is a mistake, not a limit for nothing. A request gets its route's limit
// however its path is spelt, every other one the default.
TEST(RouterSetupTest, BodyLimitsBelongToTheRoutesTheyName) {
  for (const auto& [method, pattern] : std::vector<std::pair<const char*, const char*>>{
           {"POST", "/files/:name"}, {"GET", "/files/:id"}, {"POST", "/files/x"}, {"POST", "/assets/*rest"}}) {
    SCOPED_TRACE(std::string(method) + " " + pattern);
    Router r;
    r.post("/files/:id", reply("1"));
    r.post("/assets/*path", reply("2"));
    r.limit_body(method, pattern, 10);
    auto st = r.status();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("a body limit for a route never added"), std::string::npos);
  }
  Router r;
  r.post("/files/:id", reply("1"));
  r.post("/assets/*path", reply("2"));
  r.set_default_body_limit(5);
  r.limit_body("POST", "/files/:id", 10);
  r.limit_body("POST", "/assets/*path", 20);
  ASSERT_TRUE(r.status());
  EXPECT_EQ(r.largest_body_limit(), 20u);
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"/files/a", 10}, {"/fil%65s/a", 10}, {"/assets/a/b", 20}, {"/files/a/b", 5}, {"/files/%zz", 5}};
  for (const auto& [path, limit] : cases) {
    Request head;
    head.method = "POST";
    head.path = path;
    EXPECT_EQ(r.screen(head).body_limit, limit) << path;
  }
}

TEST(RouterSetupTest, NonblockingRoutesAreKnownByTheirExactPath) {
  Router r;
  r.handle_nonblocking("GET", "/health", reply("ok"));
  r.get("/ready", reply("ready"));
  EXPECT_TRUE(r.status());
  EXPECT_TRUE(r.nonblocking("GET", "/health"));
  Request req;
  req.method = "GET";
  req.path = "/health";
  RequestContext ctx(std::move(req));
  r.dispatch(ctx);
  EXPECT_EQ(ctx.response().body, "ok");
  // Anything the router would not answer from that route, or answers
  // through another, goes to the workers.
  for (auto [method, path] : {std::pair{"HEAD", "/health"}, {"POST", "/health"}, {"GET", "/health/"},
                              {"GET", "/%68ealth"}, {"GET", "/ready"}, {"GET", "/nowhere"}}) {
    EXPECT_FALSE(r.nonblocking(method, path)) << method << " " << path;
  }
  for (const char* path : {"/agents/:id", "/files/*path", "/a%2Fb"}) {
    Router bad;
    bad.handle_nonblocking("GET", path, reply("x"));
    ASSERT_FALSE(bad.status()) << path;
    EXPECT_NE(bad.status().error().message().find("fixed path"), std::string::npos);
    EXPECT_FALSE(bad.nonblocking("GET", path));
  }
}

}  // namespace
}  // namespace orbana::http
