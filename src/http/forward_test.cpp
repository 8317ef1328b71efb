#include "http/forward.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/test_wait.h"
#include "http/middleware.h"
#include "http/test_http.h"

namespace orbana::http {
namespace {

using testing::TestServer;

// A front server whose /f/*path forwards to `origin` with a marking
// Location rewrite and one added header, under our own CORS header.
class ForwardTest : public ::testing::Test {
 protected:
  void start_front(std::string origin) {
    front_.router().handle("GET", "/f/*path", [origin = std::move(origin)](RequestContext& ctx) {
      ctx.response().headers.add("Access-Control-Allow-Origin", "*");
      ForwardOptions o;
      o.rewrite_location = [](std::string_view location) { return "moved:" + std::string(location); };
      o.added_headers.add("X-Added", "1");
      o.unreachable_error = "no upstream here";
      forward(ctx, origin, ctx.request().param("path"), std::move(o));
    });
    front_.start();
  }

  TestServer front_;
};

TEST_F(ForwardTest, DropsEachHopsOwnHeadersBothWaysAndRewritesLocationsThroughTheCallback) {
  TestServer upstream;
  upstream.router().get("/*any", [](RequestContext& ctx) {
    const Request& r = ctx.request();
    Json seen = Json::object();
    for (const auto& [name, value] : r.headers) seen[name].push_back(value);
    ctx.response().set_json(201, Json{{"target", r.target}, {"headers", seen}});
    Headers& h = ctx.response().headers;
    h.add("Location", "/made/here");
    h.add("Keep-Alive", "timeout=5");
    h.add("Proxy-Note", "hop");
    h.add("X-Keep", "1");
    h.add("Access-Control-Allow-Origin", "http://elsewhere.example");
  });
  upstream.start();
  start_front("http://127.0.0.1:" + std::to_string(upstream.server().port()));

  Headers sent;
  sent.add("Connection", "X-Hop");
  sent.add("X-Hop", "not forwarded");
  sent.add("Proxy-Authorization", "Basic abc");
  sent.add("X-Multi", "one");
  sent.add("X-Multi", "two");
  auto r = front_.call("GET", "/f/a%20b?q=1", "", sent);
  ASSERT_EQ(r.status, 201) << r.body;
  const Json seen = Json::parse(r.body);
  EXPECT_EQ(seen["target"], "/a%20b?q=1");
  EXPECT_EQ(seen["headers"]["X-Multi"], Json({"one", "two"}));
  EXPECT_EQ(seen["headers"]["Host"], Json({"127.0.0.1:" + std::to_string(upstream.server().port())}));
  for (const char* name : {"X-Hop", "Proxy-Authorization"}) EXPECT_FALSE(seen["headers"].contains(name)) << name;

  EXPECT_EQ(r.headers.get("Location"), "moved:/made/here");
  EXPECT_EQ(r.headers.get("X-Keep"), "1");
  EXPECT_EQ(r.headers.get("X-Added"), "1");
  EXPECT_EQ(r.headers.get_all("Access-Control-Allow-Origin"), std::vector<std::string_view>{"*"});
  for (const char* name : {"Keep-Alive", "Proxy-Note"}) EXPECT_FALSE(r.headers.has(name)) << name;
}

TEST(ForwardFailureTest, BeforeTheHeadAnswers502WithTheCallersTextOr500ForARefusedTarget) {
  struct Case {
    std::string origin;
    int status;
    std::string body;
  };
  // Port 1 on loopback takes no connection.
  const Case cases[] = {{"http://127.0.0.1:1", 502, R"({"error":"no upstream here"})"},
                        {"ftp://127.0.0.1:1", 500, R"({"error":"failed to create proxy request"})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    TestServer front;
    front.router().handle("GET", "/f/*path", [&c](RequestContext& ctx) {
      ForwardOptions o;
      o.unreachable_error = "no upstream here";
      forward(ctx, c.origin, ctx.request().param("path"), std::move(o));
    });
    front.start();
    auto r = front.call("GET", "/f/x");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// The request log hears the status the client got: the upstream's, which
// is known only once the forward has run, or the forward's own refusal.
TEST(ForwardLogTest, TheEntryCarriesTheStatusTheClientGot) {
  TestServer upstream;
  upstream.router().get("/*any", [](RequestContext& ctx) {
    const std::string path = ctx.request().path;
    if (path == "/moved") return ctx.response().redirect(302, "/elsewhere");
    ctx.response().set_text(path == "/missing" ? 404 : 200, "upstream");
  });
  upstream.start();
  struct Case {
    std::string origin;
    std::string path;
    int status;
  };
  const std::string live = "http://127.0.0.1:" + std::to_string(upstream.server().port());
  const Case cases[] = {{live, "/moved", 302}, {live, "/missing", 404}, {live, "/here", 200},
                        {"http://127.0.0.1:1", "/here", 502}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + c.path);
    std::mutex mu;
    std::vector<RequestLogEntry> entries;
    TestServer front;
    front.router().use(request_logger([&](const RequestLogEntry& e) {
      std::lock_guard lk(mu);
      entries.push_back(e);
    }));
    front.router().handle("GET", "/f/*path", [&c](RequestContext& ctx) {
      forward(ctx, c.origin, ctx.request().param("path"), ForwardOptions{});
    });
    front.start();
    EXPECT_EQ(front.call("GET", "/f" + c.path).status, c.status);
    // The entry is written as the answer's end goes out, so it may trail
    // the client's read by a moment.
    ASSERT_TRUE(orbana::testing_support::eventually([&] {
      std::lock_guard lk(mu);
      return !entries.empty();
    }));
    std::lock_guard lk(mu);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, c.status);
    EXPECT_EQ(entries[0].path, "/f" + c.path);
  }
}

TEST(ForwardLocationTest, MovesOnlyTheUpstreamsOwnOrigin) {
  const std::string base = "/p/abc";
  const std::pair<std::string, std::string> cases[] = {
      {"/", base + "/"},
      {"/a/b?c#d", base + "/a/b?c#d"},
      {"HTTP://LocalHost:5173/x", base + "/x"},
      {"http://127.0.0.1:5173?q", base + "/?q"},
      {"http://[::1]:5173/x", base + "/x"},
      {"//127.0.0.1:5173/x", base + "/x"},
      {"http://localhost:5174/x", "http://localhost:5174/x"},
      {"http://localhost/x", "http://localhost/x"},
      {"https://localhost:5173/x", "https://localhost:5173/x"},
      {"http://localhost:5173@evil.example/", "http://localhost:5173@evil.example/"},
      {"http://evil.example:5173/", "http://evil.example:5173/"},
      {"//evil.example/x", "//evil.example/x"},
      {"x/y", "x/y"},
      {"", ""},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(forward_location(location, 5173, base), want) << location;
}

}  // namespace
}  // namespace orbana::http
