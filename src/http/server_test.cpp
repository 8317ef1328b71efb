#include "http/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/test_wait.h"
#include "http/binding.h"
#include "http/middleware.h"
#include "http/origin.h"
#include "http/static_files.h"
#include "http/test_http.h"

namespace orbana::http {
namespace {

using namespace std::chrono_literals;
using orbana::testing_support::eventually;
using testing::RawSocket;
using testing::TestServer;

// Holds handlers until the test lets them go (or a safety time-out passes).
class Gate {
 public:
  void open() { open_.set_value(); }
  bool wait(std::chrono::milliseconds limit = 10s) { return future_.wait_for(limit) == std::future_status::ready; }

 private:
  std::promise<void> open_;
  std::shared_future<void> future_ = open_.get_future().share();
};

TEST(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  Gate gate;  // outlives the server: a handler may still be waiting on it
  TestServer server;
  std::atomic<bool> slow_started{false};
  server.router().get("/slow", [&](RequestContext& ctx) {
    slow_started = true;
    gate.wait();
    ctx.response().set_text(200, "slow");
  });
  server.router().get("/fast", [](RequestContext& ctx) { ctx.response().set_text(200, "fast"); });
  server.start();

  auto slow = std::async(std::launch::async, [&] { return server.call("GET", "/slow"); });
  ASSERT_TRUE(eventually([&] { return slow_started.load(); }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.call("GET", "/fast").body, "fast");
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);  // still held
  gate.open();
  EXPECT_EQ(slow.get().body, "slow");
}

TEST(ServerTest, NonblockingRouteIsAnsweredWhileEveryWorkerIsHeld) {
  Gate gate;
  TestServer server(1);
  std::atomic<bool> slow_started{false};
  server.router().get("/slow", [&](RequestContext& ctx) {
    slow_started = true;
    gate.wait();
    ctx.response().set_text(200, "slow");
  });
  std::vector<RequestLogEntry> logged;
  std::mutex logged_mu;
  server.router().use(request_logger([&](const RequestLogEntry& e) {
    std::lock_guard lk(logged_mu);
    logged.push_back(e);
  }));
  server.router().handle_nonblocking("GET", "/quick", [](RequestContext& ctx) { ctx.response().set_text(200, "quick"); });
  server.start();

  auto slow = std::async(std::launch::async, [&] { return server.call("GET", "/slow"); });
  ASSERT_TRUE(eventually([&] { return slow_started.load(); }));
  const ClientResponse quick = server.call("GET", "/quick?x=1");
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);  // the only worker is still held
  {
    std::lock_guard lk(logged_mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].path, "/quick");
    EXPECT_EQ(logged[0].query, "x=1");
    EXPECT_EQ(logged[0].status, 200);
  }
  gate.open();
  EXPECT_EQ(slow.get().body, "slow");
}

TEST(ServerTest, AnswersCarryRequestDataAndThrowingHandlersGive500) {
  TestServer server;
  server.router().post("/echo/:id", [](RequestContext& ctx) {
    const Request& req = ctx.request();
    Json out = Json::object();
    out["method"] = req.method;
    out["id"] = req.param("id");
    out["q"] = req.query.all("q");
    out["raw_query"] = req.raw_query;
    out["header"] = req.headers.get("x-custom");
    out["body"] = req.body.view();
    out["peer"] = req.remote_ip;
    ctx.response().set_json(201, out);
    ctx.response().headers.set("X-Evil", "a\r\nSet-Cookie: x=1");
  });
  server.router().get("/boom", [](RequestContext&) { throw std::runtime_error("boom"); });
  server.start();

  Headers h;
  h.add("X-Custom", "value");
  ClientResponse r = server.call("POST", "/echo/42?q=a+b&q=%C3%A9", "payload", h);
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"method":"POST","id":"42","q":["a b","é"],"raw_query":"q=a+b\u0026q=%C3%A9","header":"value",)"
            R"("body":"payload","peer":"127.0.0.1"})");
  // A header value cannot smuggle another header line.
  EXPECT_FALSE(r.headers.has("Set-Cookie"));

  ClientResponse boom = server.call("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(server.call("POST", "/echo/1").status, 201);  // still serving
}

TEST(ServerTest, HeadKeepsHeadersAndDropsTheBody) {
  TestServer server;
  server.router().head("/doc", [](RequestContext& ctx) { ctx.response().set_text(200, "twelve bytes"); });
  server.router().get("/empty", [](RequestContext& ctx) { ctx.response().set_empty(204); });
  server.start();

  RawSocket sock(server.server().port());
  ASSERT_TRUE(sock.connected());
  ASSERT_TRUE(sock.send_all("HEAD /doc HTTP/1.1\r\nHost: x\r\n\r\nGET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = sock.read_head();
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
  // The next bytes on the connection are the second answer, not a body.
  const std::string second = sock.read_head();
  EXPECT_EQ(second.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << second;
  EXPECT_EQ(second.find("Content-Length"), std::string::npos) << second;
}

// The status code of a head block ("HTTP/1.1 413 ..."), or 0.
int status_of(const std::string& head) {
  return head.rfind("HTTP/1.1 ", 0) == 0 && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
}

std::size_t content_length_of(const std::string& head) {
  const auto pos = head.find("Content-Length: ");
  return pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 16));
}

// The head of a POST to /up with a declared length.
std::string upload_head(std::size_t declared) {
  return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
}

// "<status> <body>" of the next answer on `s`.
std::string answer_of(RawSocket& s) {
  const std::string head = s.read_head();
  return std::to_string(status_of(head)) + " " + s.read_exact(content_length_of(head));
}

// A request over a limit gets a status line and a reason before its
// connection closes, never a bare hang-up; the handler never sees it, and
// the server carries on.
TEST(ServerTest, RequestsOverALimitOrMalformedAreAnsweredThenClosed) {
  TestServer server;
  std::atomic<int> handled{0};
  server.router().post("/up", [&](RequestContext& ctx) {
    ++handled;
    ctx.response().set_text(200, std::to_string(ctx.request().body.size()));
  });
  server.router().get("/up", [&](RequestContext& ctx) {
    ++handled;
    ctx.response().set_text(200, "ok");
  });
  ServerOptions options;
  options.max_body_size = 1024;
  options.max_url_size = 256;
  options.max_header_value_size = 256;
  options.max_header_count = 16;
  server.start(options);

  std::string many_fields;
  for (int i = 0; i < 20; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  const std::string chunk = "400\r\n" + std::string(0x400, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"Content-Length over the limit, body not sent yet",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413, R"({"error":"request body too large"})"},
      {"Expect: 100-continue with a length over the limit",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\nExpect: 100-continue\r\n\r\n", 413,
       R"({"error":"request body too large"})"},
      {"chunked body passing the limit",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk, 413,
       R"({"error":"request body too large"})"},
      {"Content-Length over the limit with the body following",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'), 413,
       R"({"error":"request body too large"})"},
      {"target too long", "GET /up?" + std::string(300, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       R"({"error":"request URI too long"})"},
      {"header value too long", "GET /up HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300, 'v') + "\r\n\r\n", 431,
       R"({"error":"request header fields too large"})"},
      {"too many header fields", "GET /up HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", 431,
       R"({"error":"request header fields too large"})"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, R"({"error":"malformed request"})"},
      {"bad Content-Length", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400,
       R"({"error":"malformed request"})"},
      {"HTTP/2.0 in plain text", "GET /up HTTP/2.0\r\nHost: x\r\n\r\n", 505,
       R"({"error":"HTTP version not supported"})"},
      {"an HTTP version from the future", "GET /up HTTP/9.1\r\nHost: x\r\n\r\n", 505,
       R"({"error":"HTTP version not supported"})"},
      {"two Host fields", "GET /up HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400,
       R"({"error":"more than one Host header"})"},
      {"two Host fields in other letter case", "GET /up HTTP/1.0\r\nhost: x\r\nHOST: x\r\n\r\n", 400,
       R"({"error":"more than one Host header"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket sock(server.server().port(), 3s);
    ASSERT_TRUE(sock.send_all(c.request));
    const std::string head = sock.read_head();
    EXPECT_EQ(status_of(head), c.status) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_EQ(sock.read_exact(content_length_of(head)), c.body);
    EXPECT_TRUE(sock.closed_by_peer());
  }
  EXPECT_EQ(handled.load(), 0);

  // At the limits everything still goes through, and through a client
  // library an oversized upload reads the answer too.
  EXPECT_EQ(server.call("POST", "/up", std::string(1024, 'a')).body, "1024");
  EXPECT_EQ(server.call("GET", "/up?" + std::string(200, 'q')).body, "ok");
  ClientRequest big;
  big.method = "POST";
  big.url = server.url("/up");
  big.body = std::string(256 * 1024, 'a');
  big.timeout = 5s;
  auto r = fetch(big);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, R"({"error":"request body too large"})");
  EXPECT_EQ(handled.load(), 2);
}

// A client that asks first is told to go on before it sends its body; an
// HTTP/1.0 client, which cannot ask, is not.
TEST(ServerTest, ExpectContinueGetsContinueBeforeTheBody) {
  TestServer server;
  server.router().post("/up", [](RequestContext& ctx) { ctx.response().set_text(200, ctx.request().body); });
  server.start();

  RawSocket sock(server.server().port(), 3s);
  ASSERT_TRUE(sock.send_all("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n"));
  EXPECT_EQ(sock.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sock.send_all("hello"));
  std::string head = sock.read_head();
  EXPECT_EQ(status_of(head), 200) << head;
  EXPECT_EQ(sock.read_exact(content_length_of(head)), "hello");
  // The same connection asks again. The interim answer goes out only while
  // nothing else is being written, and the server may finish its write of
  // the first answer a little after the client has read it.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(sock.send_all("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(sock.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sock.send_all("abc"));
  head = sock.read_head();
  EXPECT_EQ(sock.read_exact(content_length_of(head)), "abc");

  RawSocket old(server.server().port(), 3s);
  ASSERT_TRUE(old.send_all("POST /up HTTP/1.0\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(old.send_all("ok"));
  head = old.read_head();
  EXPECT_EQ(status_of(head), 200) << head;
  EXPECT_EQ(old.read_exact(content_length_of(head)), "ok");
}

// Clients that wait for "100 Continue" but read nothing, their windows
// filled by the answers before, hold no I/O thread: the interim answer
// waits for room as every other answer does. The answers' sizes step
// finely, so that some end with the sending side full.
TEST(ServerTest, AContinueNobodyReadsHoldsNoIoThread) {
  TestServer server;
  server.router().get("/big", [](RequestContext& ctx) {
    ctx.response().set_text(200, std::string(std::stoul(ctx.request().raw_query.substr(2)), 'b'));
  });
  server.router().get("/ping", [](RequestContext& ctx) { ctx.response().set_text(200, "pong"); });
  server.router().post("/up", [](RequestContext& ctx) { ctx.response().set_text(200, "up"); });
  server.start();

  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (std::size_t n = 8 * 1024; n <= 512 * 1024; n += 4096) {
    auto& s = stalled.emplace_back(std::make_unique<RawSocket>(server.server().port(), 3s, 16 * 1024));
    ASSERT_TRUE(s->send_all("GET /big?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(500ms);  // the answers go out as far as the windows let them
  for (auto& s : stalled) ASSERT_TRUE(s->send_all("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));

  RawSocket probe(server.server().port(), 5s);
  ASSERT_TRUE(probe.send_all("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answer_of(probe), "200 pong");
}

// DNS rebinding over real HTTP: the transport refuses a foreign Host before
// anything routes, and the CORS middleware's Origin rule follows.
TEST(ServerTest, HostIsCheckedBeforeTheOriginRule) {
  TestServer server;
  auto access = std::make_shared<const AccessPolicy>(AccessSettings{
      .server_host = "127.0.0.1", .allowed_hosts = {"orbana.lan"}, .allowed_origins = {"https://team.example"}});
  server.router().use(cors_middleware(
      [access](std::string_view origin, std::string_view host) { return access->origin_allowed(origin, host); }));
  std::atomic<int> handled{0};
  server.router().post("/api", [&](RequestContext& ctx) {
    ++handled;
    ctx.response().set_text(200, "ran");
  });
  ServerOptions options;
  options.access = access;
  server.start(options);
  const std::string port = std::to_string(server.server().port());

  struct Case {
    const char* name;
    std::string host;
    std::string origin;  // "" = none
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"loopback name", "localhost:" + port, "http://localhost:" + port, 200, "ran"},
      {"loopback address", "127.0.0.1:" + port, "", 200, "ran"},
      {"IPv6 loopback", "[::1]:" + port, "", 200, "ran"},
      {"allowed host, own origin", "orbana.lan:" + port, "http://orbana.lan:" + port, 200, "ran"},
      {"rebinding name with matching Origin", "evil.example:" + port, "http://evil.example:" + port, 403,
       R"({"error":"host not allowed"})"},
      {"foreign Host without Origin", "evil.example:" + port, "", 403, R"({"error":"host not allowed"})"},
      {"foreign Origin through loopback", "127.0.0.1:" + port, "https://evil.example", 403,
       R"({"error":"origin not allowed"})"},
      {"IP literal on a loopback listener", "192.168.1.5:" + port, "", 403, R"({"error":"host not allowed"})"},
  };
  int want_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket sock(server.server().port());
    std::string req = "POST /api HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    ASSERT_TRUE(sock.send_all(req + "\r\n"));
    const std::string head = sock.read_head();
    EXPECT_EQ(status_of(head), c.status) << head;
    EXPECT_EQ(sock.read_exact(content_length_of(head)), c.body);
    if (c.status == 200) ++want_handled;
  }
  EXPECT_EQ(handled.load(), want_handled);

  // Without any Host at all.
  RawSocket bare(server.server().port());
  ASSERT_TRUE(bare.send_all("GET /api HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(status_of(bare.read_head()), 403);
}

// A client waiting for "100 Continue" before its body hears the Host
// refusal instead: a refused request never gets the go-ahead.
TEST(ServerTest, HostRefusalsComeWithoutAContinue) {
  TestServer server;
  server.router().post("/up", [](RequestContext& ctx) { ctx.response().set_text(200, ctx.request().body); });
  ServerOptions options;
  options.access = std::make_shared<const AccessPolicy>(AccessSettings{.server_host = "127.0.0.1"});
  server.start(options);
  const std::string port = std::to_string(server.server().port());
  struct Case {
    const char* name;
    std::string hosts;  // the Host lines
    std::string first_head;
  };
  const Case cases[] = {
      {"foreign Host", "Host: evil.example:" + port + "\r\n", "HTTP/1.1 403 "},
      {"two Host fields", "Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 400 "},
      {"own Host", "Host: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket sock(server.server().port());
    ASSERT_TRUE(sock.send_all("POST /up HTTP/1.1\r\n" + c.hosts + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(sock.read_head().substr(0, c.first_head.size()), c.first_head);
  }
}

// A request whose body is still to come is screened from its head: its
// route's body limit (with the route's own answer where it has one), the
// router's head checks, and what the body budget has left. A refused one is
// answered before any of its body is sent, without a "100 Continue", and
// its handler never runs.
TEST(ServerTest, BodiesAreScreenedFromTheirHeadBeforeAnyIsRead) {
  TestServer server;
  std::atomic<int> handled{0};
  for (const char* path : {"/json", "/upload", "/form/:name"}) {
    server.router().post(path, [&](RequestContext& ctx) {
      ++handled;
      ctx.response().set_text(200, std::to_string(ctx.request().body.size()));
    });
  }
  server.router().set_default_body_limit(1024);
  server.router().limit_body("POST", "/upload", 64 * 1024);
  server.router().limit_body("POST", "/form/:name", 2048, HeadRefusal{400, "file too large"});
  server.router().check_heads([](const Request& head, const std::string& route) -> std::optional<HeadRefusal> {
    if (head.headers.has("X-Refuse")) return HeadRefusal{403, "refused on " + route};
    return std::nullopt;
  });
  ASSERT_TRUE(server.router().status());
  ServerOptions options;
  options.max_body_bytes_held = 100 * 1024;
  options.slow_body_floor = 4 * 1024;
  server.start(options);

  const std::string chunk = "400\r\n" + std::string(0x400, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // and whatever of the body is sent at once
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"a JSON route past the default", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413,
       R"({"error":"request body too large"})"},
      {"an upload route past its own", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", 413,
       R"({"error":"request body too large"})"},
      {"a route with its own answer", "POST /form/a HTTP/1.1\r\nHost: x\r\nContent-Length: 2049\r\n\r\n", 400,
       R"({"error":"file too large"})"},
      {"a chunked body passing the route's limit",
       "POST /form/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + chunk, 400,
       R"({"error":"file too large"})"},
      {"a head check, waiting for a go-ahead",
       "POST /upload HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
       403, R"({"error":"refused on /upload"})"},
      {"a head check on no route", "POST /none HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 10\r\n\r\n",
       403, R"({"error":"refused on "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket sock(server.server().port(), 3s);
    ASSERT_TRUE(sock.send_all(c.head));
    const std::string head = sock.read_head();
    EXPECT_EQ(status_of(head), c.status) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(sock.read_exact(content_length_of(head)), c.body);
  }
  EXPECT_EQ(handled.load(), 0);

  // One body has 50,000 of its 60,000 bytes in, of the 100 KiB held at
  // once: a second of the same size is refused while the first is being
  // read, and fits once the first request is through.
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n";
  RawSocket first(server.server().port(), 3s);
  ASSERT_TRUE(first.send_all(upload + std::string(50000, 'a')));
  std::this_thread::sleep_for(100ms);
  RawSocket second(server.server().port(), 3s);
  ASSERT_TRUE(second.send_all(upload));
  std::string head = second.read_head();
  EXPECT_EQ(status_of(head), 503) << head;
  EXPECT_EQ(second.read_exact(content_length_of(head)),
            R"({"error":"server busy: too many request bodies in progress, try again later"})");
  ASSERT_TRUE(first.send_all(std::string(10000, 'a')));
  head = first.read_head();
  EXPECT_EQ(first.read_exact(content_length_of(head)), "60000");
  // Sends a whole upload until one is taken, for a few seconds: the
  // server gives a share back on its own time.
  const auto taken_within_a_while = [&] {
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::string answer;
    while (answer != "60000" && std::chrono::steady_clock::now() < until) {
      RawSocket next(server.server().port(), 3s);
      EXPECT_TRUE(next.send_all(upload));
      next.send_all(std::string(60000, 'c'));
      const std::string next_head = next.read_head();
      answer = next.read_exact(content_length_of(next_head));
    }
    return answer == "60000";
  };
  EXPECT_TRUE(taken_within_a_while());

  // A client that leaves in the middle of its body gives its share back.
  {
    RawSocket quitter(server.server().port(), 3s);
    ASSERT_TRUE(quitter.send_all(upload + std::string(100, 'q')));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(taken_within_a_while());
}

// A body is charged for what of it has arrived, so heads that declare
// large bodies and send nothing hold nothing; and past what uploads may
// take, small bodies still have their reserve.
TEST(ServerTest, BodiesAreChargedAsTheyArriveWithAReserveForSmallOnes) {
  TestServer server;
  server.router().post("/up", [](RequestContext& ctx) {
    ctx.response().set_text(200, std::to_string(ctx.request().body.size()));
  });
  ASSERT_TRUE(server.router().status());
  ServerOptions options;
  options.max_body_bytes_held = 100 * 1024;
  options.small_body_reserve = 40 * 1024;
  options.small_body_size = 8 * 1024;
  options.min_body_rate = 0;
  options.slow_body_floor = 4 * 1024;
  server.start(options);

  // Heads that together declare twice what uploads may hold, and send
  // nothing.
  RawSocket idle1(server.server().port(), 5s);
  RawSocket idle2(server.server().port(), 5s);
  ASSERT_TRUE(idle1.send_all(upload_head(60 * 1024)));
  ASSERT_TRUE(idle2.send_all(upload_head(60 * 1024)));
  {
    RawSocket whole(server.server().port(), 5s);
    ASSERT_TRUE(whole.send_all(upload_head(50000) + std::string(50000, 'w')));
    EXPECT_EQ(answer_of(whole), "200 50000");
  }

  // An upload holds 58 of the 60 KiB uploads may take: another upload is
  // refused from its head, a small body goes through.
  // (Tried again while the body before is still being given back.)
  std::unique_ptr<RawSocket> large;
  for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    large = std::make_unique<RawSocket>(server.server().port(), 300ms);
    ASSERT_TRUE(large->send_all(upload_head(60 * 1024) + std::string(58 * 1024, 'l')));
    if (large->read_head().empty()) break;  // taken: no answer while its body is short
  }
  const std::string busy =
      "503 " + dump_json(Json{{"error", "server busy: too many request bodies in progress, try again later"}});
  std::string second;
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       second != busy && std::chrono::steady_clock::now() < until;) {
    RawSocket other(server.server().port(), 2s);
    ASSERT_TRUE(other.send_all(upload_head(9 * 1024)));
    second = answer_of(other);
  }
  EXPECT_EQ(second, busy);
  RawSocket small(server.server().port(), 5s);
  ASSERT_TRUE(small.send_all(upload_head(8 * 1024) + std::string(8 * 1024, 's')));
  EXPECT_EQ(answer_of(small), "200 8192");
}

// The address space of this process, in KiB.
long address_space_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// Heads that declare large bodies, by length or chunked, and send a few
// bytes of them take no more memory, nor address space, than those bytes.
TEST(ServerTest, NothingIsReservedForBodyBytesNotArrived) {
  TestServer server;
  server.router().post("/up", [](RequestContext& ctx) { ctx.response().set_empty(204); });
  server.router().limit_body("POST", "/up", 200ull << 20);
  ASSERT_TRUE(server.router().status());
  ServerOptions options;
  options.max_body_size = 200ull << 20;
  server.start(options);

  const long before = address_space_kib();
  std::vector<std::unique_ptr<RawSocket>> heads;
  for (int i = 0; i < 24; ++i) {
    heads.push_back(std::make_unique<RawSocket>(server.server().port(), 5s));
    const std::string head = i % 2 == 0 ? upload_head(200ull << 20)
                                        : "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n";
    ASSERT_TRUE(heads.back()->send_all(head + std::string(16, 'h')));
  }
  // Every head is in and its first bytes read once a request behind them is
  // answered on each I/O thread.
  for (int i = 0; i < 4; ++i) {
    RawSocket probe(server.server().port(), 5s);
    ASSERT_TRUE(probe.send_all("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"));
    EXPECT_EQ(status_of(probe.read_head()), 204);
  }
  const long grown_mib = (address_space_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 200) << "24 heads of 200 MiB bodies took " << grown_mib << " MiB of address space";
}

// No one client keeps another's body out of the budget: bodies that stop
// at the floor give their shares to those that need them, their own
// client's first, and bodies past it from one address stop at that
// client's share, leaving the reserve to the others.
TEST(ServerTest, NoOneClientKeepsAnotherOutOfTheBodyBudget) {
  TestServer server;
  server.router().post("/up", [](RequestContext& ctx) {
    ctx.response().set_text(200, std::to_string(ctx.request().body.size()));
  });
  ASSERT_TRUE(server.router().status());
  ServerOptions options;
  options.max_body_bytes_held = 100 * 1024;
  options.small_body_reserve = 20 * 1024;
  options.small_body_size = 8 * 1024;
  options.max_body_bytes_per_client = 80 * 1024;
  options.min_body_rate = 0;
  options.slow_body_floor = 4 * 1024;
  server.start(options);
  const std::uint16_t port = server.server().port();
  const std::string busy =
      "503 " + dump_json(Json{{"error", "server busy: too many request bodies in progress, try again later"}});

  // Bodies stopped at the floor fill this address's share, and more are
  // refused; a second later, posts from the same address still go through.
  std::vector<std::unique_ptr<RawSocket>> at_floor;
  for (int i = 0; i < 30; ++i) {
    at_floor.push_back(std::make_unique<RawSocket>(port, 300ms));
    ASSERT_TRUE(at_floor.back()->send_all(upload_head(8 * 1024) + std::string(4 * 1024, 'f')));
  }
  EXPECT_EQ(answer_of(*at_floor.back()), busy);
  std::this_thread::sleep_for(1200ms);
  for (const std::size_t size : {std::size_t{6 * 1024}, std::size_t{60 * 1024}}) {
    RawSocket post(port, 5s);
    ASSERT_TRUE(post.send_all(upload_head(size) + std::string(size, 'p')));
    EXPECT_EQ(answer_of(post), "200 " + std::to_string(size));
  }
  // Those that gave way were closed without a word; those refused hold
  // their answer (the last one read above).
  at_floor.pop_back();
  int closed = 0;
  for (auto& s : at_floor) {
    char byte;
    closed += ::recv(s->fd(), &byte, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_GT(closed, 0);
  at_floor.clear();
  std::this_thread::sleep_for(200ms);

  // One address keeps opening small bodies past the floor until it is
  // refused; another address's small post still fits.
  std::vector<std::unique_ptr<RawSocket>> filling;
  std::string refused;
  for (int i = 0; i < 30 && refused != busy; ++i) {
    filling.push_back(std::make_unique<RawSocket>(port, 200ms, 0, "127.0.0.2"));
    ASSERT_TRUE(filling.back()->send_all(upload_head(8 * 1024) + std::string(7 * 1024, 'a')));
    refused = answer_of(*filling.back());
  }
  EXPECT_EQ(refused, busy);
  RawSocket other(port, 5s, 0, "127.0.0.3");
  ASSERT_TRUE(other.send_all(upload_head(8 * 1024) + std::string(8 * 1024, 'o')));
  EXPECT_EQ(answer_of(other), "200 8192");
}

// Bytes that tell each offset apart, so a piece out of place shows.
std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// `body` as a chunked body in pieces of `piece` bytes.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
    out += size_line;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A body past what is kept in memory, declared or chunked, is written to a
// file as it arrives and handed to its handler from there, whole and in
// order; smaller ones stay in memory. One connection carries them all, so
// each request begins clean after one kept elsewhere. The files have no
// name: nothing is left in their folder.
TEST(ServerTest, ABodyPastMemoryIsWrittenToAFileAndReadWholeFromIt) {
  TestServer server;
  server.router().post("/up", [](RequestContext& ctx) {
    const RequestBody& body = ctx.request().body;
    ctx.response().set_text(200, std::string(body.mapped() ? "file " : "memory ") + std::to_string(body.size()) +
                                     " " + std::to_string(std::hash<std::string_view>{}(body.view())));
  });
  server.router().limit_body("POST", "/up", 8u << 20);
  ASSERT_TRUE(server.router().status());
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("bodies-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ServerOptions options;
  options.body_file_dir = folder.string();
  options.min_body_rate = 0;
  server.start(options);

  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;  // chunked in pieces of this size; 0: a declared length
    const char* kept;
  };
  const Case cases[] = {
      {"small, declared", 1000, 0, "memory"},
      {"at the bound, declared", 64 * 1024, 0, "memory"},
      {"one byte past it, declared", 64 * 1024 + 1, 0, "file"},
      {"small, chunked", 60 * 1024, 1000, "memory"},
      {"large, declared", (3u << 20) + 5, 0, "file"},
      {"large, chunked in odd pieces", (3u << 20) + 5, 7001, "file"},
      {"small again, after a file", 10, 0, "memory"},
  };
  RawSocket s(server.server().port(), 20s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = patterned(c.size);
    const std::string request =
        c.piece == 0 ? upload_head(c.size) + body
                     : "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, c.piece);
    ASSERT_TRUE(s.send_all(request));
    EXPECT_EQ(answer_of(s), "200 " + std::string(c.kept) + " " + std::to_string(c.size) + " " +
                                std::to_string(std::hash<std::string_view>{}(body)));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
}

// Keeps `count` connections from `from` sending bodies of `declared` bytes
// to /up at `rate` bytes a second each, a new one for each answered, until
// `stop`; counts the answers that were 503.
void keep_bodies_going(std::uint16_t port, const char* from, int count, std::size_t declared, std::size_t rate,
                       const std::atomic<bool>& stop, std::atomic<int>& refused) {
  constexpr auto kTick = 100ms;
  const std::string piece(rate / 10, 'f');
  std::vector<std::unique_ptr<RawSocket>> open;
  while (!stop) {
    for (auto& s : open) {
      char answer[16];
      const ssize_t got = ::recv(s->fd(), answer, sizeof answer, MSG_DONTWAIT);
      if (got > 0) refused += std::string_view(answer, static_cast<std::size_t>(got)).starts_with("HTTP/1.1 503");
      if (got >= 0 || errno != EAGAIN ||
          ::send(s->fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) {
        s.reset();
      }
    }
    std::erase(open, nullptr);
    while (static_cast<int>(open.size()) < count) {
      open.push_back(std::make_unique<RawSocket>(port, 5s, 0, from));
      open.back()->send_all(upload_head(declared));
    }
    std::this_thread::sleep_for(kTick);
  }
}

// Clients that keep bodies going just above the rate a body must keep,
// over many connections, from one address and from two, fill their shares
// of memory and of the bodies' files and no more: a person's upload beside
// them, of the largest size, is taken, and so is a post on a slow link
// that brings 40 KB over 4 s. The bounds keep the server's proportions:
// each address may hold two of the largest bodies in files, a quarter of
// what files may hold; in memory three eighths.
TEST(ServerTest, AnUploadAndASlowPostAreTakenBesideBodiesKeptGoingAtTheRate) {
  constexpr std::size_t kLargest = 512 * 1024;
  TestServer server(16);
  server.router().post("/up", [](RequestContext& ctx) {
    ctx.response().set_text(200, std::to_string(ctx.request().body.size()));
  });
  server.router().limit_body("POST", "/up", kLargest);
  ASSERT_TRUE(server.router().status());
  ServerOptions options;
  options.max_body_size = kLargest;
  options.max_body_bytes_held = 1u << 20;
  options.max_body_bytes_per_client = (1u << 20) * 3 / 8;
  options.small_body_size = 128 * 1024;
  options.max_body_file_bytes = 8 * kLargest;
  options.small_body_file_reserve = 256 * 1024;
  options.max_body_file_bytes_per_client = 2 * kLargest;
  options.min_body_rate = 64 * 1024;
  options.body_rate_window = 1s;
  server.start(options);
  const std::uint16_t port = server.server().port();

  const std::vector<const char*> one{"127.0.0.2"};
  const std::vector<const char*> two{"127.0.0.3", "127.0.0.4"};
  for (const auto* addresses : {&one, &two}) {
    SCOPED_TRACE(addresses->size() == 1 ? "one address" : "two addresses");
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> going;
    for (const char* from : *addresses) {
      going.emplace_back(keep_bodies_going, port, from, 32, kLargest, 80 * 1024, std::cref(stop), std::ref(refused));
    }
    // Their shares are full once some of their bodies are refused.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         refused < static_cast<int>(addresses->size()) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(refused.load(), static_cast<int>(addresses->size()));

    std::string slow_answer;
    std::thread slow([&] {
      RawSocket s(port, 10s, 0, "127.0.0.9");
      if (!s.send_all(upload_head(40000))) return;
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(400ms);
        if (!s.send_all(std::string(4000, 's'))) break;
      }
      slow_answer = answer_of(s);
    });
    RawSocket upload(port, 10s, 0, "127.0.0.9");
    ASSERT_TRUE(upload.send_all(upload_head(kLargest) + std::string(kLargest, 'u')));
    EXPECT_EQ(answer_of(upload), "200 " + std::to_string(kLargest));
    slow.join();
    EXPECT_EQ(slow_answer, "200 40000");
    stop = true;
    for (auto& t : going) t.join();
  }
}

// A body past the floor that arrives below the rate is answered 408 when
// it trickles on, or closed when it stalls; one under the floor is left
// alone however slow.
TEST(ServerTest, BodiesPastAFloorMustKeepUpARate) {
  TestServer server;
  server.router().post("/up", [](RequestContext& ctx) {
    ctx.response().set_text(200, std::to_string(ctx.request().body.size()));
  });
  ASSERT_TRUE(server.router().status());
  ServerOptions options;
  options.min_body_rate = 100 * 1024;
  options.body_rate_window = 400ms;
  options.slow_body_floor = 4 * 1024;
  server.start(options);

  RawSocket trickle(server.server().port(), 5s);
  RawSocket stalled(server.server().port(), 5s);
  RawSocket under_floor(server.server().port(), 1500ms);
  ASSERT_TRUE(trickle.send_all(upload_head(20 * 1024) + std::string(5 * 1024, 't')));
  ASSERT_TRUE(stalled.send_all(upload_head(20 * 1024) + std::string(5 * 1024, 'u')));
  ASSERT_TRUE(under_floor.send_all(upload_head(6 * 1024) + std::string(1024, 'f')));
  std::thread dripping([&] {
    for (int i = 0; i < 100 && trickle.send_all(std::string(100, 't')); ++i) std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(answer_of(trickle), "408 " + dump_json(Json{{"error", "request body arrives too slowly"}}));
  dripping.join();
  EXPECT_TRUE(stalled.closed_by_peer());
  char byte;
  EXPECT_EQ(::recv(under_floor.fd(), &byte, 1, 0), -1);  // still open when its time-out ends the wait
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_TRUE(under_floor.send_all(std::string(5 * 1024, 'f')));
  EXPECT_EQ(answer_of(under_floor), "200 6144");
}

// A refusal of a request pipelined behind another follows that request's
// answer, which it never cuts off.
TEST(ServerTest, APipelinedRefusalFollowsTheAnswerOwedBeforeIt) {
  TestServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.router().get("/slow", [&released](RequestContext& ctx) {
    released.wait_for(10s);
    ctx.response().set_text(200, "slow done");
  });
  server.router().post("/small", [](RequestContext& ctx) { ctx.response().set_text(200, "taken"); });
  server.router().limit_body("POST", "/small", 10);
  ASSERT_TRUE(server.router().status());
  server.start();

  struct Case {
    const char* name;
    std::string refused;  // sent right behind the slow request
    int status;
  };
  const Case cases[] = {
      {"a body over its route's limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", 413},
      {"a malformed request", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release = std::promise<void>();
    released = release.get_future().share();
    RawSocket sock(server.server().port(), 10s);
    ASSERT_TRUE(sock.send_all("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n" + c.refused));
    std::this_thread::sleep_for(100ms);  // the refused head is in before the slow answer
    release.set_value();
    std::string head = sock.read_head();
    EXPECT_EQ(status_of(head), 200) << head;
    EXPECT_EQ(sock.read_exact(content_length_of(head)), "slow done");
    head = sock.read_head();
    EXPECT_EQ(status_of(head), c.status) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    sock.read_exact(content_length_of(head));
    EXPECT_TRUE(sock.closed_by_peer());
  }
}

// Out of descriptors, the listener cannot take a waiting connection; it
// takes it once descriptors are free again instead of giving up for good.
TEST(ServerTest, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  TestServer server;
  server.router().get("/ping", [](RequestContext& ctx) { ctx.response().set_text(200, "pong"); });
  server.start();
  {
    // A connection reset first: the sanitizer runtime checks the error
    // types involved now, while it still has the descriptors it needs.
    RawSocket reset(server.server().port());
    ASSERT_TRUE(reset.send_all("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(status_of(reset.read_head()), 200);
    reset.abort();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The client's socket exists before the table fills; it connects after.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const timeval tv{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  const int top = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  ::close(top);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top) + 64;  // keeps the filling short
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.server().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;  // the backlog
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the listener meets the full table
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(connected);
  const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[256];
  const ssize_t n = ::recv(client, buf, sizeof buf, 0);
  ::close(client);
  EXPECT_EQ(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0).substr(0, 13), "HTTP/1.1 200 ");
}

// A body nested to the JSON limit is bound (its deep member copied into the
// record) and answered on a worker; one level deeper is refused with 400.
TEST(ServerTest, DeeplyNestedBodyAtTheLimitIsBoundAndOneDeeperRefused) {
  struct Record {
    std::string name;
    Json extra;
  };
  static const Binding<Record> kRecord{"Record", {{"Name", "name", &Record::name}, {"Extra", "extra", &Record::extra}}};
  TestServer server;
  server.router().post("/bind", [](RequestContext& ctx) {
    auto r = kRecord.bind(ctx.request().body);
    if (!r) return write_error(ctx.response(), 400, r.error().message());
    ctx.response().set_text(200, r->name + " " + std::to_string(dump_json(r->extra).size()));
  });
  server.start();
  const auto body = [](int depth) {
    std::string deep;
    for (int i = 1; i < depth; ++i) deep += R"({"a":)";
    deep += "1";
    for (int i = 1; i < depth; ++i) deep += R"(,"b":2})";
    return R"({"extra":)" + deep + R"(,"name":"after"})";
  };
  const std::string at_limit = body(kMaxJsonDepth);
  const auto ok = server.call("POST", "/bind", at_limit);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "after " + std::to_string(at_limit.size() - std::string(R"({"extra":,"name":"after"})").size()));
  const auto refused = server.call("POST", "/bind", body(kMaxJsonDepth + 1));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("exceeded max depth of " + std::to_string(kMaxJsonDepth)), std::string::npos)
      << refused.body;
  EXPECT_EQ(server.call("POST", "/bind", R"({"name":"still up"})").body, "still up 4");
}

TEST(ServerTest, ShutdownWaitsForRequestsWithinGrace) {
  TestServer server;
  std::atomic<bool> started{false};
  server.router().get("/work", [&](RequestContext& ctx) {
    started = true;
    std::this_thread::sleep_for(300ms);
    ctx.response().set_text(200, "done");
  });
  server.start();

  auto call = std::async(std::launch::async, [&] { return server.call("GET", "/work"); });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // A grace far beyond the handler's time: returning well inside it means
  // shutdown went on once the request was done, not at the grace's end.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.server().shutdown(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "shutdown waited out its grace";
  ClientResponse r = call.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");

  // No longer accepting.
  ClientRequest again;
  again.url = server.url("/work");
  again.timeout = 2s;
  EXPECT_FALSE(fetch(again));
}

TEST(ServerTest, ShutdownReportsRequestsPastGrace) {
  Gate gate;  // outlives the server: a handler may still be waiting on it
  TestServer server;
  std::atomic<bool> started{false};
  server.router().get("/stuck", [&](RequestContext& ctx) {
    started = true;
    gate.wait();
    ctx.response().set_text(200, "late");
  });
  server.start();

  auto call = std::async(std::launch::async, [&] {
    ClientRequest req;
    req.url = server.url("/stuck");
    req.timeout = 10s;
    return fetch(req);
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.server().shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "shutdown waited for the stuck request";
  gate.open();
  // The late answer is dropped and the connection closed.
  auto r = call.get();
  EXPECT_FALSE(r && r->status == 200);
}

// Handlers that wait on their request's context and note how it ended.
class ContextWatcher {
 public:
  void mount(Router& router) {
    router.get("/held", [this](RequestContext& ctx) {
      const std::string who = ctx.request().query.get("who");
      {
        std::lock_guard lk(mu_);
        started_.insert(who);
      }
      ctx.context()->wait_for(10s);
      const auto err = ctx.context()->err();
      std::lock_guard lk(mu_);
      ended_[who] = err ? err->message() : "still running";
    });
    // Waits until the test lets it go, or its context ends.
    router.get("/gated", [this](RequestContext& ctx) {
      const std::string who = ctx.request().query.get("who");
      {
        std::lock_guard lk(mu_);
        started_.insert(who);
      }
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!released(who) && !ctx.context()->done() && std::chrono::steady_clock::now() < until) {
        ctx.context()->wait_for(10ms);
      }
      const auto err = ctx.context()->err();
      std::lock_guard lk(mu_);
      ended_[who] = err ? err->message() : "still running";
    });
  }
  void release(const std::string& who) {
    std::lock_guard lk(mu_);
    released_.insert(who);
  }
  bool released(const std::string& who) {
    std::lock_guard lk(mu_);
    return released_.count(who) > 0;
  }
  bool started(const std::string& who) {
    std::lock_guard lk(mu_);
    return started_.count(who) > 0;
  }
  std::optional<std::string> ended(const std::string& who) {
    std::lock_guard lk(mu_);
    auto it = ended_.find(who);
    return it == ended_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::mutex mu_;
  std::set<std::string> started_;
  std::set<std::string> released_;
  std::map<std::string, std::string> ended_;
};

TEST(ServerTest, RequestContextEndsWhenItsClientLeavesOrNearTheEndOfTheShutdownsGrace) {
  ContextWatcher watch;  // outlives the server: a handler may still be waiting on it
  TestServer server;
  watch.mount(server.router());
  server.start();
  const std::uint16_t port = server.server().port();

  auto leaving = std::make_unique<RawSocket>(port);
  RawSocket staying(port);
  ASSERT_TRUE(leaving->send_all("GET /held?who=leaving HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(staying.send_all("GET /held?who=staying HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return watch.started("leaving") && watch.started("staying"); }));

  leaving.reset();
  ASSERT_TRUE(eventually([&] { return watch.ended("leaving").has_value(); }, 5s));
  EXPECT_EQ(watch.ended("leaving"), "context canceled");
  // Another connection's request is left alone.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(watch.ended("staying").has_value());

  // Waited for most of the grace, then told to stop in time to answer
  // within it.
  const auto t0 = std::chrono::steady_clock::now();
  // Answering within the grace is what shutdown's true says; the lower
  // bound is the server's own wait, which no load can shorten.
  EXPECT_TRUE(server.server().shutdown(1s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 700ms);
  EXPECT_EQ(watch.ended("staying"), "context canceled");
}

TEST(ServerTest, ClientThatOnlyStopsSendingStillGetsItsAnswer) {
  ContextWatcher watch;  // outlives the server: a handler may still be waiting on it
  TestServer server;
  watch.mount(server.router());
  server.start();

  RawSocket client(server.server().port(), 10s);
  ASSERT_TRUE(client.send_all("GET /gated?who=half HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return watch.started("half"); }));
  client.shutdown_send();
  // The server asks whether the client is still there, and it is: the
  // request goes on under a live context...
  std::string head = client.read_head();
  EXPECT_EQ(head, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_FALSE(watch.ended("half").has_value());
  // ...to its end, and its answer goes out; then the connection closes. A
  // client that reads as Python's http.client does (past "100" answers
  // only) takes that answer for its own.
  watch.release("half");
  do {
    head = client.read_head();
  } while (head.starts_with("HTTP/1.1 100 "));
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_EQ(watch.ended("half"), "still running");
  EXPECT_TRUE(client.closed_by_peer());
}

// A client that left (closed its socket or reset it) ends its request's
// context, whether or not it shut its sending side first; an answer
// already under way when the stream ends still goes out whole.
TEST(ServerTest, ClientThatLeavesAfterItsRequestEndsItsContext) {
  ContextWatcher watch;  // outlives the server: a handler may still be waiting on it
  TestServer server;
  watch.mount(server.router());
  server.start();
  struct Case {
    const char* who;
    bool shut_first;  // shutdown(SHUT_WR) before leaving
    bool reset;       // leaves with a reset, not an orderly close
  };
  for (const Case& c : {Case{"closes", false, false}, Case{"shuts-then-closes", true, false},
                        Case{"resets", false, true}}) {
    SCOPED_TRACE(c.who);
    auto client = std::make_unique<RawSocket>(server.server().port());
    ASSERT_TRUE(client->send_all(std::string("GET /gated?who=") + c.who + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return watch.started(c.who); }));
    if (c.shut_first) {
      client->shutdown_send();
      // Asked, and it is still there.
      EXPECT_EQ(client->read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (c.reset) {
      client->abort();
    } else {
      client.reset();
    }
    // Within the next question, asked every few seconds.
    ASSERT_TRUE(eventually([&] { return watch.ended(c.who).has_value(); }, 15s));
    EXPECT_EQ(watch.ended(c.who), "context canceled");
  }
}

TEST(ServerTest, RequestContextLastsUntilTheAnswerIsWritten) {
  TestServer server;
  std::mutex mu;
  std::vector<std::pair<ContextPtr, bool>> seen;  // the context, and whether it was live in the handler
  auto note = [&](RequestContext& ctx) {
    std::lock_guard lk(mu);
    seen.emplace_back(ctx.context(), !ctx.context()->done());
  };
  server.router().get("/plain", [&](RequestContext& ctx) {
    note(ctx);
    ctx.response().set_text(200, "plain");
  });
  server.router().get("/streamed", [&](RequestContext& ctx) {
    ctx.response().stream = [&](Response&, BodyWriter& body) {
      note(ctx);
      body.write("streamed");
    };
  });
  server.start();

  EXPECT_EQ(server.call("GET", "/plain").body, "plain");
  EXPECT_EQ(server.call("GET", "/streamed").body, "streamed");
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [context, live] : seen) {
    EXPECT_TRUE(live);
    EXPECT_TRUE(eventually([&] { return context->done(); }));
  }
}

TEST(ServerTest, KeptAliveConnectionGets503WhileShuttingDown) {
  Gate gate;  // outlives the server: a handler may still be waiting on it
  TestServer server;
  std::atomic<bool> started{false};
  server.router().get("/fast", [](RequestContext& ctx) { ctx.response().set_text(200, "fast"); });
  server.router().get("/stuck", [&](RequestContext& ctx) {
    started = true;
    gate.wait();
    ctx.response().set_text(200, "late");
  });
  server.start();
  const std::uint16_t port = server.server().port();

  RawSocket idle(port);
  ASSERT_TRUE(idle.send_all("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle.read_head().find("200 OK"), std::string::npos);
  idle.read_exact(4);  // "fast"

  auto stuck = std::async(std::launch::async, [&] { return server.call("GET", "/stuck"); });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto stopping = std::async(std::launch::async, [&] { return server.server().shutdown(5s); });
  ASSERT_TRUE(eventually([&] { return !RawSocket(port, 200ms).connected(); }));

  ASSERT_TRUE(idle.send_all("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = idle.read_head();
  EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;

  gate.open();
  EXPECT_EQ(stuck.get().body, "late");
  EXPECT_TRUE(stopping.get());
}

// A temporary file removed with the fixture.
class TempFile {
 public:
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbana-file-body-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file answer comes out whole and in order however many pieces it takes:
// whole, as a range, and for HEAD only its head; pieces of a file that
// vanishes under a kept-alive connection never run into the next answer.
TEST(ServerTest, FileBodiesGoOutWholeInPieces) {
  TempFile file;
  const std::string content = patterned(1'000'003);  // pieces and a remainder
  {
    std::ofstream(file.path(), std::ios::binary) << content;
  }
  TestServer server;
  server.router().handle("GET", "/file", [&](RequestContext& ctx) { serve_file(ctx.request(), ctx.response(), file.path()); });
  server.router().handle("HEAD", "/file", [&](RequestContext& ctx) { serve_file(ctx.request(), ctx.response(), file.path()); });
  server.router().get("/after", [](RequestContext& ctx) { ctx.response().set_text(200, "after"); });
  server.start();

  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  };
  Headers range;
  range.add("Range", "bytes=70000-900000");
  const Case cases[] = {
      {"whole", {}, 200, content},
      {"range", range, 206, content.substr(70000, 830001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientResponse r = server.call("GET", "/file", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(r.body == c.body) << "got " << r.body.size() << " bytes";
  }

  // Several answers on one connection, a HEAD among them: each ends where
  // its Content-Length says.
  RawSocket sock(server.server().port(), 10s);
  ASSERT_TRUE(sock.send_all("GET /file HTTP/1.1\r\nHost: x\r\n\r\nHEAD /file HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = sock.read_head();
  ASSERT_EQ(status_of(first), 200) << first;
  EXPECT_TRUE(sock.read_exact(content.size()) == content);
  const std::string second = sock.read_head();
  EXPECT_EQ(status_of(second), 200) << second;
  EXPECT_EQ(content_length_of(second), content.size());
  const std::string third = sock.read_head();
  EXPECT_EQ(status_of(third), 200) << third;
  EXPECT_EQ(sock.read_exact(5), "after");
}

// A file that loses its bytes once its answer has begun cannot change the
// status sent: the answer stops short and the connection closes, so the
// client sees a body shorter than its Content-Length instead of waiting.
// The file is far larger than what the kernel buffers for a client that
// does not read, so most of it is still to be read when it shrinks.
TEST(ServerTest, AFileThatShrinksMidAnswerEndsItShortAndClosed) {
  TempFile file;
  constexpr std::size_t kSize = 64u << 20;
  std::filesystem::resize_file(file.path(), kSize);
  TestServer server;
  server.router().get("/file", [&](RequestContext& ctx) { serve_file(ctx.request(), ctx.response(), file.path()); });
  server.start();

  RawSocket sock(server.server().port(), 10s, 64 * 1024);
  ASSERT_TRUE(sock.send_all("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = sock.read_head();
  ASSERT_EQ(status_of(head), 200) << head;
  ASSERT_EQ(content_length_of(head), kSize);
  std::filesystem::resize_file(file.path(), 0);
  std::size_t got = 0;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::recv(sock.fd(), buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  EXPECT_EQ(n, 0) << "the connection was not closed";
  EXPECT_LT(got, kSize);
  EXPECT_EQ(server.call("GET", "/file").status, 200);  // the empty file now; the server serves on
}

// Past the bound on requests waiting for a worker, a request is refused at
// once with 503, while never-blocking routes still answer; the waiting ones
// run once a worker is free.
TEST(ServerTest, RequestsPastTheWaitingBoundAreRefusedAt503) {
  Gate gate;
  TestServer server(1);
  std::atomic<int> started{0};
  server.router().get("/slow", [&](RequestContext& ctx) {
    ++started;
    gate.wait();
    ctx.response().set_text(200, "slow");
  });
  server.router().handle_nonblocking("GET", "/health", [](RequestContext& ctx) { ctx.response().set_text(200, "ok"); });
  ServerOptions options;
  options.max_waiting_requests = 2;
  server.start(std::move(options));

  const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  RawSocket running(server.server().port(), 10s);
  ASSERT_TRUE(running.send_all(request));
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  // Two may wait; of five more, three are refused at once, whatever the
  // order they arrive in.
  std::vector<std::unique_ptr<RawSocket>> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(std::make_unique<RawSocket>(server.server().port(), 10s));
    ASSERT_TRUE(more.back()->send_all(request));
  }
  // An answer already in, peeked at without waiting: the 503s come at once.
  const auto answered = [](const RawSocket& sock) {
    char buf[16];
    const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return n > 0;
  };
  ASSERT_TRUE(eventually([&] {
    return std::count_if(more.begin(), more.end(), [&](const auto& sock) { return answered(*sock); }) == 3;
  }));
  std::vector<std::string> refusals;
  std::vector<RawSocket*> waiting;
  for (auto& sock : more) {
    if (!answered(*sock)) {
      waiting.push_back(sock.get());
      continue;
    }
    const std::string head = sock->read_head();
    refusals.push_back(head + sock->read_exact(content_length_of(head)));
  }
  ASSERT_EQ(refusals.size(), 3u);
  for (const std::string& r : refusals) {
    EXPECT_EQ(status_of(r), 503) << r;
    EXPECT_NE(r.find(R"({"error":"server busy: too many requests waiting, try again later"})"), std::string::npos) << r;
  }
  EXPECT_EQ(server.call("GET", "/health").body, "ok");

  gate.open();
  EXPECT_EQ(status_of(running.read_head()), 200);
  for (RawSocket* sock : waiting) EXPECT_EQ(status_of(sock->read_head()), 200);
  EXPECT_EQ(started.load(), 3);
}

TEST(ServerTest, ListenReportsPortInUse) {
  TestServer first;
  first.start();
  TaskPool pool(1, "other");
  Router router;
  ServerOptions options;
  options.dispatch = [&](std::function<void()> fn) { return pool.submit(std::move(fn)); };
  Server second(router, options);
  auto st = second.listen("127.0.0.1", first.server().port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Unavailable);
  const std::string& msg = st.error().message();
  EXPECT_EQ(msg.rfind("listen tcp 127.0.0.1:" + std::to_string(first.server().port()) + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("in use"), std::string::npos) << msg;

  EXPECT_FALSE(second.listen("not an address", 0));
}

TEST(RequestTest, ClientIpPrefersValidForwardingHeaders) {
  struct Case {
    const char* xff;
    const char* real_ip;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "10.0.0.9"},
      {"1.2.3.4", "", "1.2.3.4"},
      {" 1.2.3.4 , 5.6.7.8", "9.9.9.9", "1.2.3.4"},
      {"2001:db8::1, 5.6.7.8", "", "2001:db8::1"},
      {"1.2.3.4, bogus", "9.9.9.9", "9.9.9.9"},  // one bad entry spoils the list
      {"bogus", "also-bogus", "10.0.0.9"},
      {"", " 8.8.8.8 ", "8.8.8.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xff) + " | " + c.real_ip);
    Request req;
    req.remote_ip = "10.0.0.9";
    if (*c.xff) req.headers.add("X-Forwarded-For", c.xff);
    if (*c.real_ip) req.headers.add("x-real-ip", c.real_ip);
    EXPECT_EQ(req.client_ip(), c.want);
  }
}

TEST(RequestTest, QueryParsingFollowsFormRules) {
  QueryParams q = QueryParams::parse("a=1&b=x+y&a=2&c&d=%zz&e=%41%42&&f=1;g=2&=v");
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_EQ(q.all("a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(q.get("b"), "x y");
  EXPECT_TRUE(q.has("c"));
  EXPECT_EQ(q.get("c"), "");
  EXPECT_FALSE(q.has("d"));  // broken escape: dropped
  EXPECT_EQ(q.get("e"), "AB");
  EXPECT_FALSE(q.has("f"));  // ";" is not a separator
  EXPECT_EQ(q.get(""), "v");
  EXPECT_FALSE(q.has("missing"));

  Headers h;
  h.add("Content-Type", "a");
  h.add("X-Multi", "1");
  h.add("x-multi", "2");
  EXPECT_EQ(h.get("content-type"), "a");
  EXPECT_EQ(h.get_all("X-MULTI").size(), 2u);
  h.set("X-Multi", "3");
  EXPECT_EQ(h.get_all("x-multi"), (std::vector<std::string_view>{"3"}));
}

}  // namespace
}  // namespace orbana::http
