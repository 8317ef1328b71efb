// Streamed response bodies through the real transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "http/test_http.h"

namespace orbana::http {
namespace {

using ::testing::HasSubstr;
using testing::RawSocket;
using testing::TestServer;

TEST(StreamedBody, ChunkedWhenTheLengthIsUnknownAndKeepsTheConnection) {
  TestServer ts;
  ts.router().get("/s", [](RequestContext& c) {
    c.response().stream = [](Response& head, BodyWriter& body) {
      head.status = 201;
      head.headers.add("Set-Cookie", "a=1");
      head.headers.add("Set-Cookie", "b=2");
      EXPECT_TRUE(body.write("hello "));
      EXPECT_TRUE(body.write("world"));
    };
  });
  ts.router().get("/plain", [](RequestContext& c) { c.response().set_text(200, "next"); });
  ts.start();
  RawSocket s(ts.server().port());
  ASSERT_TRUE(s.send_all("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = s.read_head();
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 201 Created\r\n"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, HasSubstr("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("Content-Length")));
  EXPECT_EQ(s.read_exact(26), "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n");
  // The same connection answers the next request.
  ASSERT_TRUE(s.send_all("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(s.read_head(), ::testing::StartsWith("HTTP/1.1 200"));
}

TEST(StreamedBody, GivenLengthAndFallbackToAPlainAnswer) {
  TestServer ts;
  ts.router().get("/len", [](RequestContext& c) {
    c.response().stream = [](Response& head, BodyWriter& body) {
      head.headers.set("Content-Length", "4");
      body.write("ab");
      body.write("cd");
    };
  });
  ts.router().get("/none", [](RequestContext& c) {
    c.response().stream = [](Response& head, BodyWriter&) { head.set_text(502, "no peer"); };
  });
  ts.start();
  auto r = ts.call("GET", "/len");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcd");
  EXPECT_EQ(r.headers.get("Content-Length"), "4");
  auto n = ts.call("GET", "/none");
  EXPECT_EQ(n.status, 502);
  EXPECT_EQ(n.body, "no peer");
}

TEST(StreamedBody, AWriteFailsOnceThePeerIsGone) {
  TestServer ts;
  std::atomic<bool> stopped{false};
  ts.router().get("/endless", [&](RequestContext& c) {
    c.response().stream = [&](Response&, BodyWriter& body) {
      const std::string piece(64 * 1024, 'x');
      for (int i = 0; i < 100000 && body.write(piece); ++i) {
      }
      stopped = true;
    };
  });
  ts.start();
  {
    RawSocket s(ts.server().port());
    ASSERT_TRUE(s.send_all("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(s.read_head(), HasSubstr("chunked"));
  }
  EXPECT_TRUE(orbana::testing_support::eventually([&] { return stopped.load(); }, std::chrono::seconds(20)));
}

// Answers in pieces to clients that read their heads and then nothing: a
// producer's stream and a file far larger than the sockets hold. The stop
// ends them as it begins, however long their write limit, so it finishes
// well within its grace and counts every request as through; a stream that
// would start after the stop began is refused instead.
TEST(StreamedBody, TheStopEndsAnswersWhoseClientsDoNotRead) {
  char name[] = "/tmp/streamed-body-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);  // sparse: costs no disk
  std::atomic<int> producers_done{0};
  std::atomic<bool> late_entered{false};
  std::atomic<bool> late_started{false};
  std::atomic<bool> release_late{false};
  TestServer ts;
  ts.router().get("/stream", [&](RequestContext& c) {
    c.response().stream = [&](Response&, BodyWriter& body) {
      const std::string piece(1 << 20, 's');
      for (int i = 0; i < 4096 && body.write(piece); ++i) {
      }
      ++producers_done;
    };
  });
  ts.router().get("/file", [&](RequestContext& c) {
    c.response().headers.set("Content-Type", "application/octet-stream");
    c.response().file.emplace(::dup(fd), 0, std::uint64_t{256} << 20);
  });
  // Its handler returns only once the stop began.
  ts.router().get("/late", [&](RequestContext& c) {
    late_entered = true;
    while (!release_late) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.response().stream = [&](Response&, BodyWriter& body) {
      late_started = true;
      body.write("never");
    };
  });
  ServerOptions options;
  options.write_timeout = std::chrono::minutes(5);
  ts.start(options);

  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (const char* path : {"/stream", "/stream", "/file", "/file"}) {
    stalled.push_back(std::make_unique<RawSocket>(ts.server().port(), std::chrono::seconds(20), 64 * 1024));
    ASSERT_TRUE(stalled.back()->send_all(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(stalled.back()->read_head(), ::testing::StartsWith("HTTP/1.1 200")) << path;
  }
  RawSocket late(ts.server().port(), std::chrono::seconds(20));
  ASSERT_TRUE(late.send_all("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(orbana::testing_support::eventually([&] { return late_entered.load(); }));

  // Released once new connections are refused: the stop has begun.
  std::thread release([&, port = ts.server().port()] {
    EXPECT_TRUE(orbana::testing_support::eventually([&] { return !RawSocket(port).connected(); },
                                                    std::chrono::seconds(20)));
    release_late = true;
  });
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts.server().shutdown(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  release.join();
  EXPECT_TRUE(orbana::testing_support::eventually([&] { return producers_done == 2; }, std::chrono::seconds(20)));
  EXPECT_FALSE(late_started);
  EXPECT_THAT(late.read_head(), ::testing::StartsWith("HTTP/1.1 503"));
  ::close(fd);
}

}  // namespace
}  // namespace orbana::http
