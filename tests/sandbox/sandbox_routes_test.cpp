// The sandbox routes and the preview proxy on loopback: the real server and
// router in front of the service, previews reported by a fake Docker Engine
// whose published port is a stub preview server of the test.

#include "api/sandbox_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "api/outside_slot.h"
#include "base/test_env.h"
#include "base/test_wait.h"
#include "http/middleware.h"
#include "http/test_http.h"
#include "service/sandbox/test_fake_engine.h"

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
    stub_.router().handle("POST", "/go", [](http::RequestContext& c) {
      c.response().headers.add("X-From-First", "1");
      c.response().redirect(307, c.request().query.get("to"));
    });
    stub_.router().get("/cors", [](http::RequestContext& c) {
      c.response().headers.add("Access-Control-Allow-Origin", "http://localhost:5173");
      c.response().headers.add("Access-Control-Allow-Credentials", "true");
      c.response().headers.add("Access-Control-Expose-Headers", "X-Mine");
      c.response().headers.add("Content-Security-Policy", "default-src 'self'");
      c.response().set_text(200, "cors");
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
    o.max_previews = max_previews();
    svc_ = std::make_unique<sandbox::SandboxService>(std::shared_ptr<sandbox::DockerClient>(std::move(*docker)),
                                                     sandbox::LocalProcessRunner(repos()), o);
    waits_ = std::make_unique<OutsideSlots>(wait_limits());
    handler_ = std::make_unique<SandboxHandler>(*svc_, *waits_, proxy_options());
    // As the server mounts it: no Origin but our own, and the sandboxed
    // pages' "null" on the forwarding route only.
    server_.router().use(http::cors_middleware([](std::string_view, std::string_view) { return false; },
                                               {.sandboxed_routes = {std::string(kSandboxProxyRoute)}}));
    auto api = server_.router().group("/api/v1");
    handler_->register_routes(api);
    // A route of another kind that waits on the outside, taking its slot
    // as the knowledge routes do.
    api.get("/outside/knowledge", [this](http::RequestContext& c) {
      auto slot = take_outside_slot(*waits_, "knowledge", c, "too many knowledge queries in progress");
      if (slot) c.response().set_text(200, "queried");
    });
    server_.start();
  }

  std::string repos() const { return work_.str() + "/repos"; }

  virtual ProxyOptions proxy_options() const { return {}; }
  virtual std::size_t max_previews() const { return sandbox::kDefaultMaxPreviews; }
  virtual OutsideSlots::Limits wait_limits() const { return {}; }

  // Answers with what it received.
  static void echo(http::RequestContext& c) {
    const auto& r = c.request();
    Json headers = Json::object();
    for (const auto& [name, value] : r.headers) headers[name].push_back(value);
    c.response().set_json(
        200, Json{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body.view()}});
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
  TempDir work_;
  FakeEngine engine_;
  TestServer stub_;
  std::unique_ptr<sandbox::SandboxService> svc_;
  std::unique_ptr<OutsideSlots> waits_;
  std::unique_ptr<SandboxHandler> handler_;
  TestServer server_{64};  // as many workers as the server has: the outside waits take half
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
  // The preview's output never runs as a page of the server.
  const auto logs = server_.call("GET", "/api/v1/sandbox/" + id + "/logs");
  EXPECT_EQ(logs.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(logs.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'");

  ::testing::internal::CaptureStdout();
  auto first = server_.call("POST", "/api/v1/sandbox/" + id + "/stop");
  auto second = server_.call("POST", "/api/v1/sandbox/" + id + "/stop");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(Json::parse(second.body), Json({{"error", "project server not found"}}));
}

class PreviewCapTest : public SandboxRoutesTest {
 protected:
  std::size_t max_previews() const override { return 2; }

  std::size_t count_calls(const std::string& call) {
    const auto calls = engine_.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& p : get_json("/api/v1/sandbox", 200)) ids.push_back(p.value("id", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// A thread's new preview replaces its old one, the old container ended
// before the new one is made; past the cap a start is refused and starts
// nothing, until a preview is stopped.
TEST_F(PreviewCapTest, OnePreviewAThreadAndNoneBeyondTheCap) {
  const std::string create = "POST /containers/create";
  const Uuid a = Uuid::random();
  const std::string first = run_preview(a).value("id", "");
  const std::string second = run_preview(a).value("id", "");
  ASSERT_EQ(first.size(), 36u);
  ASSERT_EQ(second.size(), 36u);
  EXPECT_NE(first, second);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{second});
  EXPECT_EQ(get_json("/api/v1/sandbox/" + first, 404), Json({{"error", "server not found"}}));
  EXPECT_EQ(get_json("/api/v1/sandbox/preview/" + a.to_string(), 200)["id"], second);
  const auto calls = engine_.calls();
  const auto second_create = std::find(std::find(calls.begin(), calls.end(), create) + 1, calls.end(), create);
  ASSERT_NE(second_create, calls.end());
  const auto removal = std::find_if(calls.begin(), calls.end(),
                                    [](const std::string& c) { return c.starts_with("DELETE /containers/"); });
  EXPECT_LT(removal, second_create) << "the old container goes first";

  const std::string third = run_preview(Uuid::random()).value("id", "");
  ASSERT_EQ(third.size(), 36u);
  const std::size_t creates = count_calls(create);
  ::testing::internal::CaptureStdout();
  const auto refused = server_.call("POST", "/api/v1/sandbox/run",
                                    dump_json(Json{{"threadId", Uuid::random().to_string()},
                                                   {"projectPath", "site"},
                                                   {"mode", "docker"}}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false),
            Json({{"error", "preview limit reached: at most 2 previews run at once; stop one first"}}));
  EXPECT_EQ(count_calls(create), creates) << "a refused start makes no container";
  std::vector<std::string> running{second, third};
  std::sort(running.begin(), running.end());
  EXPECT_EQ(listed_ids(), running);

  // A thread at the cap may still replace its own preview.
  const std::string fourth = run_preview(a).value("id", "");
  ASSERT_EQ(fourth.size(), 36u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(server_.call("POST", "/api/v1/sandbox/" + third + "/stop").status, 204);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(run_preview(Uuid::random()).value("status", ""), "running");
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

  EXPECT_EQ(r.headers.get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");

  // The target is the decoded path below the forwarding route, escaped
  // again: an escape in the route's own words changes nothing.
  const std::string id = base.substr(16, 36);
  const std::pair<std::string, std::string> targets[] = {
      {base + "/", "/"},
      {"/api/v1/sandbox/" + id + "/%70roxy/x", "/x"},
      {"/api/v1/%73andbox/" + id + "/proxy/a%20b/%E9%97%AE?q=%20", "/a%20b/%E9%97%AE?q=%20"},
      {base + "/a%3Fb%23c", "/a%3Fb%23c"},
      {base + "/100%25", "/100%25"},
  };
  for (const auto& [path, target] : targets) {
    auto seen = server_.call("GET", path);
    ASSERT_EQ(seen.status, 200) << path << ": " << seen.body;
    EXPECT_EQ(Json::parse(seen.body)["target"], target) << path;
  }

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

// Redirects reach the browser as the preview gave them; one on the
// preview's own origin is moved below the forwarding path, so a 307 never
// replays a request into the API or to another port.
TEST_F(SandboxRoutesTest, RedirectsPassThroughWithOwnOriginLocationsMoved) {
  std::atomic<int> elsewhere{0};
  TestServer other;
  other.router().handle("POST", "/*any", [&](http::RequestContext& c) {
    ++elsewhere;
    c.response().set_text(200, "followed");
  });
  other.start();
  const std::string id = run_preview().value("id", "");
  const std::string base = "/api/v1/sandbox/" + id + "/proxy";
  const std::string self = "localhost:" + std::to_string(stub_.server().port());
  const std::string away = "http://127.0.0.1:" + std::to_string(other.server().port()) + "/landing";
  const std::pair<std::string, std::string> cases[] = {
      {away, away},
      {"/api/v1/base-agents/x", base + "/api/v1/base-agents/x"},
      {"http://" + self + "/next?a=1#f", base + "/next?a=1#f"},
      {"http://" + self, base + "/"},
      {"//" + self + "/x", base + "/x"},
      {"next/page", "next/page"},
      {"https://example.com/", "https://example.com/"},
  };
  for (const auto& [location, want] : cases) {
    SCOPED_TRACE(location);
    auto r = server_.call("POST", base + "/go?to=" + http::escape_path(location), "{}");
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.headers.get("Location"), want);
    EXPECT_EQ(r.headers.get("X-From-First"), "1");
  }
  EXPECT_EQ(elsewhere.load(), 0);
}

// What the preview says about who may read it is replaced by our own
// answer's CORS headers: a sandboxed page reads its own files, without
// credentials. Its own policy stays beside ours.
TEST_F(SandboxRoutesTest, PreviewsCorsHeadersGiveWayToOurs) {
  const std::string id = run_preview().value("id", "");
  const std::string base = "/api/v1/sandbox/" + id + "/proxy";
  http::Headers sandboxed;
  sandboxed.add("Origin", "null");
  auto r = server_.call("GET", base + "/cors", "", sandboxed);
  EXPECT_EQ(r.body, "cors");
  EXPECT_THAT(r.headers.get_all("Access-Control-Allow-Origin"), ::testing::ElementsAre("*"));
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Credentials"));
  EXPECT_EQ(r.headers.get("Access-Control-Expose-Headers"), "X-Mine");
  EXPECT_THAT(r.headers.get_all("Content-Security-Policy"),
              ::testing::ElementsAre("default-src 'self'",
                                     "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads"));
  // The same page asking the API is refused.
  auto api = server_.call("GET", "/api/v1/sandbox/" + id, "", sandboxed);
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(api.body, R"({"error":"origin not allowed"})");
}

// A preview that takes connections and never answers.
class SilentPreview {
 public:
  SilentPreview() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lk(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentPreview() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  std::size_t taken() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> held_;
};

class SilentPreviewTest : public SandboxRoutesTest {
 protected:
  void SetUp() override {
    SandboxRoutesTest::SetUp();
    std::lock_guard lk(engine_.lock());
    engine_.port_map = {{"3002/tcp", std::to_string(silent_.port())}};
  }
  // The head limit leaves room for a loaded machine between the steps below.
  ProxyOptions proxy_options() const override { return {.head_timeout = 8s}; }
  OutsideSlots::Limits wait_limits() const override { return {.total = 4, .per_key = 3, .per_peer = 2}; }

  std::unique_ptr<RawSocket> ask(const std::string& path) {
    auto s = std::make_unique<RawSocket>(server_.server().port(), 10s);
    EXPECT_TRUE(s->send_all("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    return s;
  }
  // The status line and body of an answer.
  static std::pair<std::string, std::string> answer(RawSocket& s) {
    const std::string head = s.read_head();
    const std::size_t at = head.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return {head.substr(0, head.find("\r\n")), s.read_exact(length)};
  }

  // The runs' readiness checks, counted once no more of them arrive: a late
  // one would otherwise pass for a forward.
  std::size_t readiness_checks() {
    std::size_t probes = silent_.taken();
    for (int quiet = 0; quiet < 3;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::size_t now = silent_.taken();
      quiet = now == probes ? quiet + 1 : 0;
      probes = now;
    }
    return probes;
  }

  SilentPreview silent_;
};

// A silent preview holds only a few workers, each for a bounded time, and
// a browser that leaves gives its worker back at once.
TEST_F(SilentPreviewTest, ForwardsAreCappedBoundedAndEndWithTheirClient) {
  const std::string a = "/api/v1/sandbox/" + run_preview().value("id", "") + "/proxy/";
  const std::string b = "/api/v1/sandbox/" + run_preview().value("id", "") + "/proxy/";
  const std::size_t probes = readiness_checks();
  const auto reached = [&](std::size_t n) {
    return orbana::testing_support::eventually([&] { return silent_.taken() == probes + n; }, 5s);
  };
  auto a1 = ask(a);
  auto a2 = ask(a);
  ASSERT_TRUE(reached(2));
  const std::pair<std::string, std::string> preview_full{"HTTP/1.1 503 Service Unavailable",
                                                         R"({"error":"too many requests to this preview"})"};
  auto a3 = ask(a);
  EXPECT_EQ(answer(*a3), preview_full);
  auto b1 = ask(b);
  ASSERT_TRUE(reached(3));
  auto b2 = ask(b);
  EXPECT_EQ(answer(*b2), std::make_pair(std::string("HTTP/1.1 503 Service Unavailable"),
                                        std::string(R"({"error":"too many requests to previews"})")));

  // Two browsers leave: their forwards end and free their places long
  // before the head limit would.
  a2.reset();
  b1.reset();
  // The server hears of them on its own time: until it has, a new request
  // is still refused, so ask again until one is let through.
  std::unique_ptr<RawSocket> a4;
  ASSERT_TRUE(orbana::testing_support::eventually(
      [&] {
        a4 = ask(a);
        return orbana::testing_support::eventually([&] { return silent_.taken() == probes + 4; }, 200ms);
      },
      5s));
  // The places came from the browsers that left, not from the head limit:
  // the first forward, asked before theirs, still waits for its head.
  pollfd first{.fd = a1->fd(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&first, 1, 0), 0) << "the first forward ended before a place was let go";

  // The one still waiting gets 502 once the head limit has passed.
  EXPECT_EQ(answer(*a1), std::make_pair(std::string("HTTP/1.1 502 Bad Gateway"),
                                        std::string(R"({"error":"failed to connect to sandbox"})")));
}

// Silent previews under the server's own limits on outside waits.
class SharedPreviewsTest : public SilentPreviewTest {
 protected:
  OutsideSlots::Limits wait_limits() const override { return {}; }
  // Every forward waits for the whole test.
  ProxyOptions proxy_options() const override { return {.head_timeout = 120s}; }
};

// Silent previews hold one kind's share of the outside places, however
// many of them there are: other kinds still get theirs. Once every kind
// together holds them all, each refusal says so rather than blaming its
// own kind.
TEST_F(SharedPreviewsTest, PreviewsShareOneKindsPlacesBesideTheOtherKinds) {
  const OutsideSlots::Limits limits = wait_limits();
  ASSERT_EQ(limits.per_peer * 2, limits.per_key) << "the steps below fill the previews' share with two previews";
  const auto status_and_body = [](const std::string& error) {
    return std::make_pair(std::string("HTTP/1.1 503 Service Unavailable"), dump_json(Json{{"error", error}}));
  };
  std::vector<std::unique_ptr<RawSocket>> waiting;
  for (int preview = 0; preview < 4; ++preview) {
    SCOPED_TRACE("preview " + std::to_string(preview));
    const std::string path = "/api/v1/sandbox/" + run_preview().value("id", "") + "/proxy/";
    const std::size_t probes = readiness_checks();
    std::size_t held = 0;
    for (std::size_t i = 0; i < limits.per_key; ++i) {
      auto s = ask(path);
      if (preview < 2 && i < limits.per_peer) {
        ++held;
        ASSERT_TRUE(orbana::testing_support::eventually([&] { return silent_.taken() == probes + held; }, 5s));
        waiting.push_back(std::move(s));
      } else {
        EXPECT_EQ(answer(*s), status_and_body(preview < 2 ? "too many requests to this preview"
                                                          : "too many requests to previews"));
      }
    }
  }
  EXPECT_EQ(waits_->held("preview"), limits.per_key);
  EXPECT_EQ(server_.call("GET", "/api/v1/outside/knowledge").body, "queried");

  // The other kinds take every place left.
  std::vector<OutsideSlot> others;
  for (const char* kind : {"market", "registry-sync", "skill-import", "package-sync"}) {
    while (waits_->held() < limits.total) {
      auto slot = waits_->take(kind);
      if (!slot) break;
      others.push_back(std::move(slot));
    }
  }
  ASSERT_EQ(waits_->held(), limits.total);
  auto refused = server_.call("GET", "/api/v1/outside/knowledge");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, dump_json(Json{{"error", kOutsideWaitsFull}}));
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
