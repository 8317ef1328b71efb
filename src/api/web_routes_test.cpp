/*
 * Checks the web client's handlers by dispatching requests straight into a router, without a
 * socket, and looking at the response object before anything is sent. SetUp writes a small client
 * into a fresh temporary folder and mounts it; each test then runs a table of requests against it.
 * One test adds compressed copies to that folder, and another mounts a second router on a folder
 * that does not exist. Since a response may hold an open file in place of text, bodies are
 * compared through body_of.
 */
#include "api/web_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "api/test_api_fixture.h"
#include "http/static_files.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;


// The bytes the server would send.
std::string body_of(const http::Response& r) {
  // A response carries either text in body or a file with an offset and a length; error replies
  // are of the first kind.
  if (!r.file) return r.body;
  std::string out(r.file->length(), '\0');
  // Reads just the part the response stands for: "bytes=0-6" of app.js is offset 0 and length 7,
  // which gives "console". pread leaves the descriptor's own position alone.
  const ssize_t n = ::pread(r.file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset()));
  // A failed read gives an empty string and a short one is cut to what arrived, so either shows up
  // as a mismatch in the comparison.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Gives each test its own folder and a router mounted on it, so files added by one test are not
// seen by another.
class WebRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, as mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orbana-web-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    testing::write_file(web() / "index.html", "<html>client</html>");
    testing::write_file(web() / "favicon.svg", "<svg/>");
    testing::write_file(web() / "assets" / "app.js", "console.log('app');");
    testing::write_file(web() / "assets" / "css" / "site.css", "body{}");
    // Lies beside the web folder, not in it. Neither the link below nor a ".." path may bring its
    // text into a response.
    testing::write_file(root_ / "secret.txt", "top secret");
    fs::create_symlink(root_ / "secret.txt", web() / "assets" / "leak.txt");
    mount(router_, web());
  }
  // remove_all deletes the link itself and does not follow it.
  void TearDown() override { fs::remove_all(root_); }

  fs::path web() const { return root_ / "web"; }

  // As start-up mounts them.
  static void mount(http::Router& r, const fs::path& web) {
    const http::Handler index = index_fallback(web / "index.html");
    // The assets handler gets its own copy of the index handler, the same one that answers
    // requests without a route. A path it will not serve from the folder therefore ends exactly
    // like an unknown path.
    const http::Handler assets = assets_handler(web / "assets", index);
    // Only GET and HEAD are mounted, so a POST to /favicon.svg matches no route and receives the
    // index page.
    for (const char* method : {"GET", "HEAD"}) {
      r.handle(method, "/assets/*filepath", assets);
      r.handle(method, "/favicon.svg", file_handler(web / "favicon.svg"));
      // SetUp writes no favicon.ico, which makes this the route for the missing single file.
      r.handle(method, "/favicon.ico", file_handler(web / "favicon.ico"));
    }
    r.no_route(index);
  }

  static http::Response call(const http::Router& r, std::string method, std::string path,
                             std::vector<http::Headers::Entry> headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.target = path;
    // The path is handed over as written in the table, with no decoding or clean-up on the way.
    req.path = path;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    http::RequestContext ctx(std::move(req));
    r.dispatch(ctx);
    // The context is local, so the response is moved out, along with any open file it holds.
    return std::move(ctx.response());
  }

  fs::path root_;
  http::Router router_;
};

TEST_F(WebRoutes, ServesTheClientAndFallsBackToItsIndexPage) {
  struct stat st {};
  ASSERT_EQ(::stat((web() / "assets" / "app.js").c_str(), &st), 0);
  // HTTP dates count whole seconds, so the fraction of the file time is left out. Sent back as
  // If-Modified-Since, this same value must give 304.
  const std::string mtime = http::format_http_date(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
  const std::string index = "<html>client</html>";

  // An empty content_type or location means that header is not checked for the row; status and
  // body always are.
  struct Case {
    const char* method;
    const char* path;
    std::vector<http::Headers::Entry> headers;
    int status;
    std::string body;  // expected bytes
    const char* content_type;
    const char* location;
  };
  // The HEAD row expects the file's bytes because the response still refers to the file at this
  // stage. For leak.txt both steps of the assets handler decline and the fallback sends the index
  // page; for missing.js the second step answers 404 itself.
  const Case cases[] = {
      {"GET", "/assets/app.js", {}, 200, "console.log('app');", "text/javascript; charset=utf-8", ""},
      {"GET", "/assets/css/site.css", {}, 200, "body{}", "text/css; charset=utf-8", ""},
      {"HEAD", "/assets/app.js", {}, 200, "console.log('app');", "text/javascript; charset=utf-8", ""},
      {"GET", "/assets/app.js", {{"Range", "bytes=0-6"}}, 206, "console", "text/javascript; charset=utf-8", ""},
      {"GET", "/assets/app.js", {{"If-Modified-Since", mtime}}, 304, "", "", ""},
      // Folders are never listed, and a name that is no file is not found:
      // a page of an older build asking for its script gets no HTML for it.
      {"GET", "/assets/css", {}, 404, "404 page not found", "text/plain; charset=utf-8", ""},
      {"GET", "/assets/", {}, 404, "404 page not found", "text/plain; charset=utf-8", ""},
      {"GET", "/assets/missing.js", {}, 404, "404 page not found", "text/plain; charset=utf-8", ""},
      // A link out of the folder is not followed.
      {"GET", "/assets/leak.txt", {}, 200, index, "text/html; charset=utf-8", ""},
      {"GET", "/assets/../secret.txt", {}, 400, "invalid URL path", "text/plain; charset=utf-8", ""},
      {"GET", "/assets/%2e%2e/secret.txt", {}, 400, "invalid URL path", "text/plain; charset=utf-8", ""},
      {"GET", "/favicon.svg", {}, 200, "<svg/>", "image/svg+xml", ""},
      {"GET", "/favicon.ico", {}, 404, "404 page not found", "text/plain; charset=utf-8", ""},
      // Every path without a route is the client's own page.
      {"GET", "/projects/42/threads", {}, 200, index, "text/html; charset=utf-8", ""},
      {"GET", "/api/v1/health", {}, 200, index, "text/html; charset=utf-8", ""},
      {"POST", "/favicon.svg", {}, 200, index, "text/html; charset=utf-8", ""},
      {"GET", "/", {}, 200, index, "text/html; charset=utf-8", ""},
      {"GET", "/index.html", {}, 301, "", "", "./"},
      {"GET", "/app/index.html", {}, 301, "", "", "./"},
      {"GET", "/a/../b", {}, 400, "invalid URL path", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Response r = call(router_, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
    if (*c.content_type) {
      EXPECT_EQ(r.headers.get("Content-Type"), c.content_type);
    }
    if (*c.location) {
      EXPECT_EQ(r.headers.get("Location"), c.location);
    }
    // Matches the full GET and HEAD replies for app.js; the 206 and 304 rows are left out by their
    // status.
    if (c.status == 200 && std::string(c.path).starts_with("/assets/app")) {
      EXPECT_EQ(r.headers.get("Last-Modified"), mtime);
    }
  }
}

// The build leaves ".br" and ".gz" copies beside each file: a browser that
// takes one gets it, the page is asked for again each time and the hashed
// assets are kept for good.
TEST_F(WebRoutes, SendsPrecompressedCopiesAndCachingPerRoute) {
  // The copies hold plain marker words, so the body alone tells which file was picked.
  testing::write_file(web() / "assets" / "app.js.br", "BROTLI");
  testing::write_file(web() / "assets" / "app.js.gz", "GZIP");
  testing::write_file(web() / "index.html.gz", "GZIP-INDEX");
  // The table keeps pointers into this string, so it must outlive the table.
  const std::string immutable = "public, max-age=31536000, immutable";
  struct Case {
    const char* path;
    const char* accept;
    std::string body;
    const char* coding;
    const char* cache;
  };
  // In "br;q=0, gzip" the zero weight rules brotli out, so the gzip copy is sent although a .br
  // file exists. The favicon has no copies: it goes out plain even for "br", and without a
  // Cache-Control header.
  const Case cases[] = {
      {"/assets/app.js", "gzip, deflate, br", "BROTLI", "br", immutable.c_str()},
      {"/assets/app.js", "gzip", "GZIP", "gzip", immutable.c_str()},
      {"/assets/app.js", "br;q=0, gzip", "GZIP", "gzip", immutable.c_str()},
      {"/assets/app.js", "", "console.log('app');", "", immutable.c_str()},
      {"/threads/1", "br, gzip", "GZIP-INDEX", "gzip", "no-cache"},  // no .br of the page
      {"/", "identity", "<html>client</html>", "", "no-cache"},
      {"/favicon.svg", "br", "<svg/>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + c.accept);
    std::vector<http::Headers::Entry> h;
    // An empty entry means the header is not sent at all.
    if (*c.accept) h.push_back({"Accept-Encoding", c.accept});
    http::Response r = call(router_, "GET", c.path, h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(r.headers.get("Content-Encoding"), c.coding);
    EXPECT_EQ(r.headers.get("Cache-Control"), c.cache);
    // Expected on plain replies too: a shared cache must know that the body depends on the header
    // before it reuses any of them.
    EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding");
    if (std::string(c.path) == "/assets/app.js") {
      // The type follows the name asked for, not the .br or .gz file that was opened.
      EXPECT_EQ(r.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
  // A refusal carries no caching: the next request may find the file.
  EXPECT_EQ(call(router_, "GET", "/favicon.ico").headers.get("Cache-Control"), "");
  EXPECT_EQ(call(router_, "GET", "/assets/missing.js").headers.get("Cache-Control"), "");
}

// The folder is never created, so mounting must work without it and each kind of route has to
// answer 404 on its own.
TEST_F(WebRoutes, AMissingClientAnswers404) {
  http::Router bare;
  mount(bare, root_ / "no-web");
  for (const char* path : {"/", "/projects/1", "/assets/app.js", "/favicon.svg"}) {
    SCOPED_TRACE(path);
    http::Response r = call(bare, "GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
}

}  // namespace
}  // namespace orbana::api
