/*
 * Checks the static file code at two levels. Path containment, Accept-Encoding weighing and date
 * handling are called directly and compared with tables of expected results. File answers go
 * through a running test server whose routes combine serve_from_dir and serve_file over a folder
 * built afresh for each test. Because the fallback route also answers 200, those tests tell by the
 * body, not just the status, which file was really sent.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/test_env.h"
#include "http/test_http.h"

namespace orbana::http {
namespace {

namespace fs = std::filesystem;
using testing::RawSocket;
using testing::TestServer;

using ::orbana::testing_support::TempDir;

// Creates the parent folders first, because an ofstream makes the file but not its folder. The
// stream is a temporary, so the content is flushed and closed before the function returns and a
// request can read it at once. Binary mode keeps the byte counts the range tests rely on.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(ContainedPathTest, StaysInsideTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write_file(root / "a" / "b.txt", "b");
  write_file(tmp.path() / "outside.txt", "secret");
  // Points at the root's own parent, so "up/outside.txt" names a file that does exist and contains
  // no "..": only resolving the link can show that it lies outside.
  fs::create_directory_symlink(tmp.path(), root / "up");
  fs::create_symlink(root / "a" / "b.txt", root / "inner-link");
  fs::create_symlink(tmp.path() / "nowhere", root / "dangling");
  // The temporary folder may itself be reached through a link. Results come back free of links, so
  // the expected paths have to be built from the canonical root.
  const fs::path real_root = fs::canonical(root);

  struct Case {
    std::string relative;
    std::optional<fs::path> want;  // nullopt: refused as Invalid
  };
  // The NUL case passes its length, 8, explicitly; built from the bare literal, the string would
  // stop at the NUL and become the harmless "a/b".
  const Case cases[] = {
      {"a/b.txt", real_root / "a" / "b.txt"},
      {"/a//./b.txt", real_root / "a" / "b.txt"},
      {"a\\b.txt", real_root / "a" / "b.txt"},
      {"", real_root},
      {"new/dir/file.txt", real_root / "new" / "dir" / "file.txt"},  // may be created
      {"inner-link", real_root / "a" / "b.txt"},
      {"..", std::nullopt},
      {"a/../../outside.txt", std::nullopt},
      {"a\\..\\..\\outside.txt", std::nullopt},
      {"a/../b.txt", std::nullopt},  // no ".." at all, even when it stays inside
      {"up/outside.txt", std::nullopt},
      {"up", std::nullopt},
      {"dangling", std::nullopt},
      {"dangling/child", std::nullopt},
      {std::string("a/b\0.txt", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto got = contained_path(root, c.relative);
    if (c.want) {
      // ASSERT rather than EXPECT, since the next line dereferences the result; a failure here
      // ends the whole test, not just this case.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
    }
  }
  // A root that does not exist is reported differently from a refused path, so callers can tell
  // the two apart.
  auto missing = contained_path(tmp.path() / "no-such-root", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// Builds a web folder with links leading both inside and out, and a server with one route per way
// of serving it. The handlers capture the fixture and read web_ on each request, so the fixture
// must outlive the running server.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = tmp_.path() / "web";
    write_file(web_ / "assets" / "app.js", "console.log(1);");
    write_file(web_ / "index.html", "INDEX");
    write_file(tmp_.path() / "secret.txt", "SECRET");
    fs::create_symlink(tmp_.path() / "secret.txt", web_ / "assets" / "leak.txt");
    fs::create_symlink(web_ / "assets" / "app.js", web_ / "assets" / "alias.js");
    fs::create_directories(web_ / "assets" / "sub");

    Router& r = server_.router();
    auto no_route = [this](RequestContext& ctx) { serve_file(ctx.request(), ctx.response(), web_ / "index.html"); };
    // Takes no_route by copy, because that local is gone once SetUp returns while the handler
    // lives on in the router.
    auto assets = [this, no_route](RequestContext& ctx) {
      // A false return leaves the response untouched, so the fallback can fill it from scratch:
      // "/assets/sub" is a folder and ends up as INDEX.
      if (!serve_from_dir(ctx.request(), ctx.response(), web_ / "assets", ctx.request().param("filepath"))) {
        no_route(ctx);
      }
    };
    r.get("/assets/*filepath", assets);
    r.head("/assets/*filepath", assets);
    // No favicon.ico is ever written, so this route shows serve_file's own 404 instead of the
    // index fallback.
    r.get("/favicon.ico", [this](RequestContext& ctx) {
      serve_file(ctx.request(), ctx.response(), web_ / "favicon.ico");
    });
    // The same folder with the web client's options, for the precompressed copies.
    r.get("/pre/*filepath", [this](RequestContext& ctx) {
      const ServeOptions options{.caching = ServeOptions::Caching::kImmutable, .precompressed = true};
      if (!serve_from_dir(ctx.request(), ctx.response(), web_ / "assets", ctx.request().param("filepath"), options)) {
        ctx.response().set_text(404, "none");
      }
    });
    // Also receives "/index.html", which has no route of its own; serve_file then sees that ending
    // in the request path and redirects.
    r.no_route(no_route);
    server_.start();
  }

  ClientResponse get(std::string_view path, Headers headers = {}) { return server_.call("GET", path, "", headers); }

  static Headers one(std::string name, std::string value) {
    Headers h;
    h.add(std::move(name), std::move(value));
    return h;
  }

  // Sends the path byte for byte (an HTTP library would normalise "..").
  std::string raw_get(std::string_view path) {
    RawSocket sock(server_.server().port());
    sock.send_all("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Asks for 65536 bytes, far more than the short answers expected here, so the read relies on
    // "Connection: close" to end the stream.
    std::string all = sock.read_exact(1 << 16);
    return all;
  }

  // Members are destroyed in reverse order, so the server goes before the path and the folder its
  // handlers use.
  TempDir tmp_;
  fs::path web_;
  TestServer server_;
};

TEST_F(StaticFilesTest, ServesFilesWithTypeDateAndConditions) {
  ClientResponse r = get("/assets/app.js");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1);");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  // HTTP dates carry whole seconds while a file's time may have a fraction. Sending this value
  // straight back must still count as unchanged, or no browser would ever get a 304.
  const std::string last_modified = r.headers.get("Last-Modified");
  ASSERT_FALSE(last_modified.empty());

  ClientResponse same = get("/assets/app.js", one("If-Modified-Since", last_modified));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // The file was written moments ago, so a date in 2000 makes it modified: the first condition
  // yields the full file and the opposite one fails with 412.
  EXPECT_EQ(get("/assets/app.js", one("If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT")).status, 200);
  EXPECT_EQ(get("/assets/app.js", one("If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT")).status, 412);

  ClientResponse head = server_.call("HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "15");
  EXPECT_EQ(head.body, "");
}

TEST_F(StaticFilesTest, AnswersByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/15"},
      {"bytes=8-", 206, "log(1);", "bytes 8-14/15"},
      {"bytes=-2", 206, ");", "bytes 13-14/15"},
      {"bytes=10-999", 206, "g(1);", "bytes 10-14/15"},
      {"bytes=0-1,4-5", 200, "console.log(1);", ""},  // several ranges: the whole file
      {"bytes=15-20", 416, "invalid range: failed to overlap", "bytes */15"},
      {"bytes=5-2", 416, "invalid range", ""},
      {"lines=1-2", 416, "invalid range", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ClientResponse r = get("/assets/app.js", one("Range", c.range));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Range"), c.content_range);
  }
  // A stale If-Range gets the whole file.
  Headers h = one("Range", "bytes=0-6");
  // Honouring the range here would let a client join bytes from two versions of the file.
  h.add("If-Range", "Sat, 01 Jan 2000 00:00:00 GMT");
  EXPECT_EQ(get("/assets/app.js", h).status, 200);
}

TEST_F(StaticFilesTest, NeverLeavesTheFolder) {
  // Through a link inside the folder that points out of it: not served.
  ClientResponse leak = get("/assets/leak.txt");
  // The status alone proves nothing, as the fallback is also 200; the body shows that the link was
  // not followed.
  EXPECT_EQ(leak.status, 200);
  EXPECT_EQ(leak.body, "INDEX");
  // A link that stays inside is fine.
  EXPECT_EQ(get("/assets/alias.js").body, "console.log(1);");
  // Folders are not listed.
  EXPECT_EQ(get("/assets/sub").body, "INDEX");
  EXPECT_EQ(get("/assets/").body, "INDEX");

  // Covers plain, percent-encoded and mixed-case dots, and encoded separators: "..%5c" becomes
  // "..\" once decoded, so the check has to look at the decoded path and treat both slashes as
  // separators.
  for (const char* path : {"/assets/../secret.txt", "/assets/%2e%2e/secret.txt", "/assets/%2E%2E/%2e%2e/secret.txt",
                           "/assets/..%2fsecret.txt", "/assets/..%5csecret.txt"}) {
    SCOPED_TRACE(path);
    const std::string raw = raw_get(path);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("invalid URL path"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("SECRET"), std::string::npos);
  }
}

TEST_F(StaticFilesTest, FallbackAndFileRefusals) {
  ClientResponse page = get("/projects/123");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "INDEX");
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");

  ClientResponse index = get("/index.html?x=1");
  EXPECT_EQ(index.status, 301);
  // The query string survives the redirect.
  EXPECT_EQ(index.headers.get("Location"), "./?x=1");

  ClientResponse favicon = get("/favicon.ico");
  EXPECT_EQ(favicon.status, 404);
  EXPECT_EQ(favicon.body, "404 page not found");
  EXPECT_EQ(favicon.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(AcceptedCodingsTest, WeighsBrotliAndGzip) {
  using V = std::vector<std::string_view>;
  // A coding not named takes the weight of "*": in "gzip;q=1, *;q=0.1" Brotli gets 0.1 and comes
  // second, while "*;q=0, gzip" rules it out. "x-gzip" is reported as "gzip", and a weight that
  // cannot be read drops the coding.
  const std::pair<const char*, V> cases[] = {
      {"", V{}},
      {"identity", V{}},
      {"gzip, deflate, br", V{"br", "gzip"}},
      {"GZIP", V{"gzip"}},
      {"br;q=0.5, gzip;q=0.8", V{"gzip", "br"}},
      {"br;q=0, gzip", V{"gzip"}},
      {"br; q=0.0, gzip;q=0", V{}},
      {"*", V{"br", "gzip"}},
      {"*;q=0, gzip", V{"gzip"}},
      {"gzip;q=1, *;q=0.1", V{"gzip", "br"}},
      {"x-gzip", V{"gzip"}},
      {"br;q=abc", V{}},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(accepted_codings(header), want);
  }
}

// A copy is used only when it is a regular file inside the folder and no
// older than its file; ranges and conditions apply to the copy's bytes.
TEST_F(StaticFilesTest, PrecompressedCopies) {
  // Written after SetUp made app.js, so the copy is not older than its file and qualifies.
  write_file(web_ / "assets" / "app.js.br", "BR-BYTES");
  write_file(web_ / "assets" / "old.js", "NEW");
  write_file(web_ / "assets" / "old.js.gz", "STALE");
  // Set relative to old.js's own time, so the copy is clearly older whatever the clock or the file
  // system's time resolution.
  const auto past = fs::last_write_time(web_ / "assets" / "old.js") - std::chrono::hours(1);
  fs::last_write_time(web_ / "assets" / "old.js.gz", past);
  write_file(web_ / "assets" / "linked.js", "PLAIN");
  fs::create_symlink(tmp_.path() / "secret.txt", web_ / "assets" / "linked.js.gz");

  ClientResponse br = get("/pre/app.js", one("Accept-Encoding", "br"));
  EXPECT_EQ(br.body, "BR-BYTES");
  EXPECT_EQ(br.headers.get("Content-Encoding"), "br");
  // 31536000 seconds is 365 days.
  EXPECT_EQ(br.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  Headers ranged = one("Accept-Encoding", "br");
  ranged.add("Range", "bytes=0-1");
  ClientResponse part = get("/pre/app.js", ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "BR");
  // The total is 8, the length of "BR-BYTES", not the 15 of the plain file.
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 0-1/8");
  Headers cond = one("Accept-Encoding", "br");
  cond.add("If-Modified-Since", br.headers.get("Last-Modified"));
  ClientResponse same = get("/pre/app.js", cond);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(same.headers.get("Vary"), "Accept-Encoding");

  for (const char* path : {"/pre/old.js", "/pre/linked.js"}) {
    SCOPED_TRACE(path);
    ClientResponse plain = get(path, one("Accept-Encoding", "gzip"));
    EXPECT_EQ(plain.headers.get("Content-Encoding"), "");
    EXPECT_NE(plain.body, "STALE");
    EXPECT_NE(plain.body, "SECRET");
  }
  // Without the option nothing changes.
  ClientResponse bare = get("/assets/app.js", one("Accept-Encoding", "br"));
  EXPECT_EQ(bare.body, "console.log(1);");
  EXPECT_EQ(bare.headers.get("Content-Encoding"), "");
  EXPECT_EQ(bare.headers.get("Vary"), "");
  EXPECT_EQ(bare.headers.get("Cache-Control"), "");
}

TEST(HttpDateTest, ReadsTheThreeFormsAndWritesOne) {
  const auto t = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The two-digit year 94 must read as 1994, and the last form pads a one-digit day with a space.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_http_date(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, t);
  }
  EXPECT_FALSE(parse_http_date("yesterday"));
  // Years a time point cannot hold read as the nearest one it can.
  const auto early = parse_http_date("Sun, 07 Nov 0997 08:49:37 GMT");
  ASSERT_TRUE(early);
  // A 64-bit count of nanoseconds reaches about 292 years either side of 1970, so 290 years lies
  // just inside that limit. A year such as 997 that wrapped round on overflow could land on the
  // wrong side of it.
  EXPECT_LT(*early, std::chrono::system_clock::from_time_t(0) - std::chrono::hours(24 * 365 * 290));
  const auto late = parse_http_date("Fri, 01 Jan 9999 00:00:00 GMT");
  ASSERT_TRUE(late);
  EXPECT_GT(*late, std::chrono::system_clock::from_time_t(0) + std::chrono::hours(24 * 365 * 290));
  // Extensions match whatever their case.
  EXPECT_EQ(content_type_for("A.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("noext"), "");
}

}  // namespace
}  // namespace orbana::http
