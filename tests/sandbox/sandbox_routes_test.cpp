// The sandbox routes and the preview proxy on loopback: the real server and
// router in front of the service, previews reported by a fake Docker Engine
// whose published port is a stub preview server of the test.

#include "api/sandbox_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/test_env.h"
#include "base/test_wait.h"
#include "http/test_http.h"
#include "service/sandbox/fake_engine.h"

namespace orbana::api {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using http::testing::RawSocket;
using http::testing::TestServer;
using sandbox::testing::FakeEngine;
using testing_support::TempDir;

class SandboxRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(repos());
    work_.write("repos/site/index.html", "<p>");
    stub_.router().handle("GET", "/*any", [this](http::RequestContext& c) { echo(c); });
    stub_.router().handle("POST", "/*any", [this](http::RequestContext& c) { echo(c); });
    stub_.router().get("/cookies", [](http::RequestContext& c) {
      c.response().headers.add("Set-Cookie", "a=1; Path=/");
      c.response().headers.add("Set-Cookie", "b=2; Path=/");
      c.response().headers.add("Keep-Alive", "timeout=5");
      c.response().headers.add("Proxy-Note", "hop");
      c.response().set_text(200, "two cookies");
    });
    stub_.router().get("/big", [this](http::RequestContext& c) {
      c.response().stream = [this](http::Response&, http::BodyWriter& body) {
        const std::string piece(kPiece, 'z');
        for (std::size_t sent = 0; sent < kTotal && body.write(piece); sent += kPiece) produced_ += kPiece;
      };
    });
    stub_.router().get("/go", [this](http::RequestContext& c) {
      c.response().headers.add("X-From-First", "1");
      c.response().redirect(302, "http://127.0.0.1:" + std::to_string(other_port_.load()) + "/landing");
    });
    stub_.start();

    auto docker = sandbox::DockerClient::make(sandbox::DockerSettings::at(engine_.docker_host(), "1.45"));
    ASSERT_TRUE(docker);
    engine_.images = {"python:3.11-slim"};
    engine_.port_map = {{"3002/tcp", std::to_string(stub_.server().port())}};
    sandbox::SandboxOptions o;
    o.wait_interval = 20ms;
    o.connect_limit = 200ms;
    o.local_wait = 1000ms;
    o.docker_wait = 1000ms;
    svc_ = std::make_unique<sandbox::SandboxService>(std::shared_ptr<sandbox::DockerClient>(std::move(*docker)),
                                                     sandbox::LocalProcessRunner(repos()), o);
    handler_ = std::make_unique<SandboxHandler>(*svc_);
    auto api = server_.router().group("/api/v1");
    handler_->register_routes(api);
    server_.start();
  }

  std::string repos() const { return work_.str() + "/repos"; }

  // Answers with what it received.
  static void echo(http::RequestContext& c) {
    const auto& r = c.request();
    Json headers = Json::object();
    for (const auto& [name, value] : r.headers) headers[name].push_back(value);
    c.response().set_json(200, Json{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
  }

  // A Docker preview whose host port is the stub's.
  Json run_preview(const Uuid& thread = Uuid::random()) {
    ::testing::internal::CaptureStdout();
    auto r = server_.call("POST", "/api/v1/sandbox/run",
                          dump_json(Json{{"threadId", thread.to_string()}, {"projectPath", "site"}, {"mode", "docker"}}));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  Json get_json(const std::string& path, int want) {
    auto r = server_.call("GET", path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::size_t kTotal = 256u << 20;
  std::atomic<std::size_t> produced_{0};
  std::atomic<int> other_port_{0};
  TempDir work_;
  FakeEngine engine_;
  TestServer stub_;
  std::unique_ptr<sandbox::SandboxService> svc_;
  std::unique_ptr<SandboxHandler> handler_;
  TestServer server_;
};

TEST_F(SandboxRoutesTest, ErrorTable) {
  const std::string unknown = "/api/v1/sandbox/" + Uuid::random().to_string();
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/sandbox/run", R"({"threadId":"nope"})", 400, "invalid thread id"},
      {"POST", "/api/v1/sandbox/run", R"({"projectPath":"site","mode":"Docker"})", 500, "unsupported run mode: Docker"},
      {"POST", "/api/v1/sandbox/run", R"({"projectPath":"../site"})", 500, "project path not allowed: ../site"},
      {"GET", "/api/v1/sandbox/abc", "", 400, "invalid id"},
      {"GET", unknown, "", 404, "server not found"},
      {"GET", unknown + "/logs", "", 404, "project server not found"},
      {"GET", "/api/v1/sandbox/abc/logs", "", 400, "invalid id"},
      {"POST", unknown + "/stop", "", 404, "project server not found"},
      {"GET", "/api/v1/sandbox/preview/abc", "", 400, "invalid thread id"},
      {"GET", "/api/v1/sandbox/preview/" + Uuid::random().to_string(), "", 404, "no active server for this thread"},
      {"GET", "/api/v1/sandbox/abc/proxy/", "", 400, "invalid id"},
      {"PUT", unknown + "/proxy/x", "", 404, "server not found"},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    auto r = server_.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", c.error}})) << c.method << " " << c.path;
  }
  // An empty request runs the new thread id's folder, which holds nothing.
  auto r = server_.call("POST", "/api/v1/sandbox/run", "{}");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("unable to determine start command for project (detected type: unknown, path: "));
  EXPECT_THAT(printed, HasSubstr("[RunProject] Request: threadId=nope, projectPath=, mode=\n"));
  auto bad = server_.call("POST", "/api/v1/sandbox/run", "[1]");
  EXPECT_EQ(bad.status, 400);

  // Static segments win over the id.
  EXPECT_EQ(get_json("/api/v1/sandbox/docker/status", 200), Json({{"available", true}}));
  EXPECT_EQ(get_json("/api/v1/sandbox", 200), Json::array());
}

TEST_F(SandboxRoutesTest, PreviewShapesAndStopTwice) {
  const Uuid thread = Uuid::random();
  const Json run = run_preview(thread);
  const std::string id = run.value("id", "");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(run["url"], "/api/v1/sandbox/" + id + "/proxy/");
  EXPECT_EQ(run["localUrl"], "http://localhost:" + std::to_string(stub_.server().port()));
  EXPECT_EQ(run["mode"], "docker");
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["threadId"], thread.to_string());
  EXPECT_FALSE(run.contains("startedAt"));

  const Json full = get_json("/api/v1/sandbox/" + id, 200);
  EXPECT_THAT(full.value("startedAt", ""),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+(Z|[+-][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(full["containerId"].get<std::string>().size(), 64u);
  EXPECT_EQ(get_json("/api/v1/sandbox", 200), Json::array({full}));
  const Json by_thread = get_json("/api/v1/sandbox/preview/" + thread.to_string(), 200);
  EXPECT_FALSE(by_thread.contains("mode"));
  EXPECT_EQ(by_thread["id"], id);
  EXPECT_EQ(get_json("/api/v1/sandbox/" + id + "/logs", 200), Json({{"logs", ""}}));

  ::testing::internal::CaptureStdout();
  auto first = server_.call("POST", "/api/v1/sandbox/" + id + "/stop");
  auto second = server_.call("POST", "/api/v1/sandbox/" + id + "/stop");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(Json::parse(second.body), Json({{"error", "project server not found"}}));
}

TEST_F(SandboxRoutesTest, ProxyForwardsAsReceived) {
  const std::string base = "/api/v1/sandbox/" + run_preview().value("id", "") + "/proxy";
  auto r = server_.call("GET", base + "/dir/index.html?x=1&y=%2F+z", "",
                        [] {
                          http::Headers h;
                          h.add("X-Multi", "one");
                          h.add("X-Multi", "two");
                          h.add("Connection", "X-Hop");
                          h.add("X-Hop", "not forwarded");
                          h.add("Proxy-Authorization", "Basic abc");
                          return h;
                        }());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json seen = Json::parse(r.body);
  EXPECT_EQ(seen["target"], "/dir/index.html?x=1&y=%2F+z");
  EXPECT_EQ(seen["headers"]["X-Multi"], Json({"one", "two"}));
  EXPECT_FALSE(seen["headers"].contains("X-Hop"));
  EXPECT_FALSE(seen["headers"].contains("Proxy-Authorization"));
  EXPECT_EQ(seen["headers"]["Host"], Json({"localhost:" + std::to_string(stub_.server().port())}));

  auto bare = server_.call("GET", base + "/");
  EXPECT_EQ(Json::parse(bare.body)["target"], "/");

  auto cookies = server_.call("GET", base + "/cookies");
  EXPECT_EQ(cookies.body, "two cookies");
  EXPECT_THAT(cookies.headers.get_all("Set-Cookie"), ::testing::ElementsAre("a=1; Path=/", "b=2; Path=/"));
  EXPECT_FALSE(cookies.headers.has("Keep-Alive"));
  EXPECT_FALSE(cookies.headers.has("Proxy-Note"));

  // A chunked upload reaches the preview whole, with its length.
  RawSocket s(server_.server().port());
  ASSERT_TRUE(s.send_all("POST " + base + "/upload HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  std::string answer;
  for (std::string part; !(part = s.read_exact(1)).empty();) answer += part;
  EXPECT_THAT(answer, HasSubstr(R"("body":"hello world")"));
  EXPECT_THAT(answer, HasSubstr(R"("Content-Length":["11"])"));
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("Transfer-Encoding\":")));
  EXPECT_THAT(answer, HasSubstr(R"("method":"POST")"));
}

TEST_F(SandboxRoutesTest, LargeAnswerStreamsUnderBackPressure) {
  std::atomic<std::size_t>& produced = produced_;
  const std::string base = "/api/v1/sandbox/" + run_preview().value("id", "") + "/proxy";
  RawSocket s(server_.server().port(), 20s);
  ASSERT_TRUE(s.send_all("GET " + base + "/big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(s.read_head(), HasSubstr("Transfer-Encoding: chunked"));
  // While the browser reads nothing the preview is held back after a few
  // socket buffers' worth.
  std::size_t last = 0;
  ASSERT_TRUE(orbana::testing_support::eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        const std::size_t now = produced.load();
        const bool still = now == last && now > 0;
        last = now;
        return still;
      },
      20s));
  EXPECT_LT(produced.load(), std::size_t{64} << 20);
  // Then everything arrives.
  std::size_t body = 0;
  std::string tail;
  for (std::string part; !(part = s.read_exact(1 << 20)).empty();) {
    body += part.size();
    tail = part.size() >= 7 ? part.substr(part.size() - 7) : part;
  }
  EXPECT_EQ(tail, "\r\n0\r\n\r\n");
  EXPECT_GT(body, kTotal);  // the payload plus the chunk framing
  EXPECT_EQ(produced.load(), kTotal);
}

TEST_F(SandboxRoutesTest, RedirectToAnotherHostDropsCookieAndAnswersFinal) {
  TestServer other;
  other.router().get("/landing", [](http::RequestContext& c) { echo(c); });
  other.start();
  other_port_ = other.server().port();
  const std::string base = "/api/v1/sandbox/" + run_preview().value("id", "") + "/proxy";
  http::Headers h;
  h.add("Cookie", "session=secret");
  h.add("Authorization", "Bearer secret");
  h.add("X-Plain", "kept");
  auto r = server_.call("GET", base + "/go", "", h);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json seen = Json::parse(r.body);
  EXPECT_EQ(seen["target"], "/landing");
  EXPECT_FALSE(seen["headers"].contains("Cookie"));
  EXPECT_FALSE(seen["headers"].contains("Authorization"));
  EXPECT_EQ(seen["headers"]["X-Plain"], Json({"kept"}));
  EXPECT_FALSE(r.headers.has("X-From-First"));
}

TEST_F(SandboxRoutesTest, DeadPreviewAnswers502) {
  const std::string base = "/api/v1/sandbox/" + run_preview().value("id", "") + "/proxy";
  stub_.server().shutdown(0ms);
  auto r = server_.call("GET", base + "/");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Json::parse(r.body), Json({{"error", "failed to connect to sandbox"}}));
}

}  // namespace
}  // namespace orbana::api
