/*
 * Runs fetch against real sockets: a TestServer with canned routes, a hand-written one-shot server
 * on a unix socket, and targets that must fail. The routes are shaped to the checks: one echoes
 * what arrived, one is large enough to come in pieces, and two are slow in different places,
 * before the head or in the middle of the body. The timings depend on each other: the 200 ms
 * client limits lie below the 400 ms pause in the body and far below the 60 s hold.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <future>
#include <thread>

#include "base/context.h"
#include "http/test_http.h"

namespace orbana::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router& r = server_.router();
    auto echo = [](RequestContext& ctx) {
      const Request& req = ctx.request();
      // Five fields split by "|": method, X-Token, Content-Type, Expect, body. The tests count on
      // an absent header reading as empty, so a bare GET gives "GET||||".
      ctx.response().set_text(200, req.method + "|" + req.headers.get("X-Token") + "|" +
                                       req.headers.get("Content-Type") + "|" + req.headers.get("Expect") + "|" +
                                       std::string(req.body.view()));
      ctx.response().headers.add("X-Reply", "yes");
    };
    r.post("/echo", echo);
    r.get("/echo", echo);
    r.del("/echo", echo);
    r.get("/big", [](RequestContext& ctx) { ctx.response().set_text(200, std::string(300000, 'b')); });
    r.get("/teapot", [](RequestContext& ctx) { ctx.response().set_text(418, "short and stout"); });
    r.get("/redirect", [](RequestContext& ctx) { ctx.response().redirect(302, "/big"); });
    r.get("/trickle", [](RequestContext& ctx) {
      ctx.response().stream = [](Response&, BodyWriter& body) {
        if (!body.write("a")) return;
        // Longer than the 200 ms head limit used on this route, so the answer passes only if that
        // limit stops at the headers.
        std::this_thread::sleep_for(400ms);
        body.write("b");
      };
    });
    // Held until the test ends: an answer from it means the client waited.
    r.get("/slow", [this](RequestContext& ctx) {
      release_.wait_for(60s);
      ctx.response().set_text(200, "slow");
    });
    server_.start();
  }

  // Frees handlers still waiting in /slow before the fixture's members are destroyed.
  void TearDown() override { open_.set_value(); }

  ClientRequest request(std::string_view path) {
    ClientRequest req;
    req.url = server_.url(path);
    return req;
  }

  // Order matters: release_ is made from open_, and server_ comes last so that it is destroyed
  // first, while the future its handlers use still exists.
  std::promise<void> open_;
  std::shared_future<void> release_ = open_.get_future().share();
  TestServer server_;
};

TEST_F(ClientTest, SendsMethodHeadersAndBody) {
  ClientRequest req = request("/echo");
  req.method = "POST";
  req.body = std::string(2 << 20, 'p');  // big enough that curl would normally ask for 100-continue
  req.headers.add("X-Token", "t0k");
  auto r = fetch(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // No Content-Type the caller did not set, and no "Expect: 100-continue".
  EXPECT_EQ(r->body, "POST|t0k|||" + req.body);
  // Sent as X-Reply: the lookup must ignore case.
  EXPECT_EQ(r->headers.get("x-reply"), "yes");

  struct Case {
    const char* method;
    const char* body;
    const char* type;
    const char* want;
  };
  // A GET with body "q" is the telling row: the body makes libcurl switch to POST, and the method
  // word set by fetch has to bring GET back. Columns left empty must arrive empty, as no header is
  // made up.
  const Case cases[] = {
      {"GET", "", "", "GET||||"},
      {"GET", "q", "text/plain", "GET||text/plain||q"},
      {"DELETE", "", "", "DELETE||||"},
      {"POST", "{}", "application/json", "POST||application/json||{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    ClientRequest one = request("/echo");
    one.method = c.method;
    one.body = c.body;
    if (*c.type) one.headers.add("Content-Type", c.type);
    auto got = fetch(one);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, c.want);
  }

  // An error status is an answer, not a failure; redirects are followed.
  auto teapot = fetch(request("/teapot"));
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418);
  auto moved = fetch(request("/redirect"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body.size(), 300000u);

  ClientRequest bad = request("/echo");
  bad.headers.add("X-Token", "a\r\nX-Injected: 1");
  auto refused = fetch(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
}

TEST_F(ClientTest, StreamsTheBodyAndStopsOnRequest) {
  ClientRequest req = request("/big");
  int status_seen = 0;
  std::size_t received = 0;
  int chunks = 0;
  req.on_headers = [&](int status, const Headers& h) {
    status_seen = status;
    EXPECT_EQ(h.get("Content-Length"), "300000");
    EXPECT_EQ(received, 0u);
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    ++chunks;
    return true;
  };
  auto r = fetch(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(received, 300000u);
  // With pieces of at most 16 KiB, 300000 bytes need at least 19 calls (300000 / 16384 is about
  // 18.3).
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(r->body, "");

  req.on_headers = nullptr;
  // Refuses the first piece. libcurl sees a write error, which alone would be Unavailable;
  // Cancelled shows that the callback's flag was consulted.
  req.on_body = [](std::string_view) { return false; };
  auto stopped = fetch(req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);

  ClientRequest capped = request("/big");
  capped.max_body_size = 1000;
  auto too_big = fetch(capped);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), ErrorKind::Invalid);
}

TEST_F(ClientTest, TimeoutsAndContextsEndTheRequest) {
  struct Case {
    const char* name;
    // Fills in the CancelFn only where the test itself has to cancel; left empty, no canceller
    // thread is started.
    std::function<void(ClientRequest&, CancelFn&)> setup;
    ErrorKind kind;
    const char* cause;
  };
  const Case cases[] = {
      {"total time-out", [](ClientRequest& r, CancelFn&) { r.timeout = 200ms; }, ErrorKind::Deadline,
       "timed out"},
      {"head time-out", [](ClientRequest& r, CancelFn&) { r.head_timeout = 200ms; }, ErrorKind::Deadline,
       "timeout awaiting response headers"},
      {"cancelled context",
       [](ClientRequest& r, CancelFn& cancel) {
         auto [ctx, c] = with_cancel(background());
         r.context = ctx;
         cancel = c;
       },
       ErrorKind::Cancelled, "context canceled"},
      {"context deadline",
       [](ClientRequest& r, CancelFn&) {
         // Nobody calls the cancel function here: the context has to end by its own deadline,
         // which gives Deadline rather than Cancelled.
         auto [ctx, c] = with_timeout(background(), 200ms);
         r.context = ctx;
         (void)c;
       },
       ErrorKind::Deadline, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = request("/slow");
    CancelFn cancel;
    c.setup(req, cancel);
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([cancel] {
        // Normally late enough for fetch to be waiting in its poll, so that the wake-up from
        // another thread is what ends it.
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fetch(req);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the ASSERT, which returns on failure: destroying a joinable std::thread would
    // terminate the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.rfind("Get \"" + server_.url("/slow") + "\": ", 0), 0u) << msg;
    // A substring, since the total time-out's text comes from libcurl and may carry more detail.
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    // Cut before the handler answers; how soon is a figure, not a check.
    std::printf("%s: cut after %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }

  // The head limit leaves a body that takes longer alone.
  ClientRequest trickle = request("/trickle");
  trickle.head_timeout = 200ms;
  auto slow_body = fetch(trickle);
  ASSERT_TRUE(slow_body) << slow_body.error().message();
  EXPECT_EQ(slow_body->body, "ab");

  // Already cancelled: nothing is sent at all.
  auto [ctx, cancel] = with_cancel(background());
  cancel();
  ClientRequest req = request("/slow");
  req.context = ctx;
  auto r = fetch(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

TEST(ClientUnixSocketTest, TalksHttpOverAUnixSocket) {
  // The process id keeps parallel runs apart, and a leftover file is removed because bind fails on
  // an existing path.
  const std::string path = "/tmp/orbana-http-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The socket is already listening, so fetch can connect before the thread reaches accept.
  // Reading byte by byte up to the blank line never waits for more than a request without a body
  // sends, and Content-Length: 2 lets the client finish after "OK".
  auto served = std::async(std::launch::async, [listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) request.push_back(c);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\nOK";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
    return request;
  });

  ClientRequest req;
  req.url = "http://localhost/v1.41/_ping";
  req.unix_socket = path;
  req.timeout = 5s;
  auto r = fetch(req);
  // Waits for the server thread to be done with the listener before it is closed.
  const std::string seen = served.get();
  ::close(listener);
  ::unlink(path.c_str());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "OK");
  // The request line carries just the path; the URL's host does not pick the peer when unix_socket
  // is set.
  EXPECT_EQ(seen.rfind("GET /v1.41/_ping HTTP/1.1\r\n", 0), 0u) << seen;
}

TEST(ClientFailureTest, RefusedAndForbiddenTargets) {
  ClientRequest file;
  // Outside the "http,https" list, so libcurl reports an unsupported protocol, which fetch maps to
  // Invalid.
  file.url = "file:///etc/passwd";
  auto f = fetch(file);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ErrorKind::Invalid);

  // Port 1 on loopback: nothing listens there.
  ClientRequest refused;
  refused.url = "http://127.0.0.1:1/";
  auto r = fetch(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable);
}

}  // namespace
}  // namespace orbana::http
