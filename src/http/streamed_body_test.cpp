// Streamed response bodies through the real transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace orbana::http
