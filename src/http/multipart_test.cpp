/*
 * Checks multipart parsing on hand-built bodies, first called directly and then inside a route of
 * a running test server. The part helper writes one part with the boundary of kType, and each test
 * joins parts and adds the closing delimiter itself. Bodies are kept in named strings because the
 * parsed form only points into them.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include "http/test_http.h"

namespace orbana::http {
namespace {

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// The result ends in "\r\n", which the parser needs in front of the next delimiter, so parts can
// be joined directly. An empty type leaves the Content-Type line out.
std::string part(std::string_view disposition, std::string_view content, std::string_view type = "") {
  std::string out = "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
  out += "\r\n" + std::string(content) + "\r\n";
  return out;
}

TEST(MultipartTest, ReadsFieldsAndFiles) {
  // Content meant to trip a careless scan: a line break followed by "--Xy", which departs from the
  // delimiter only at its last letter, and a NUL in the middle.
  static constexpr char kZip[] = "PK\x03\x04\r\n--Xy not a boundary\0end";
  // The explicit length keeps what follows the NUL; minus one drops the literal's own terminator.
  const std::string zip(kZip, sizeof kZip - 1);
  const std::string body = "preamble is ignored\r\n" + part(R"(form-data; name="title")", "My team") +
                           part(R"(form-data; name="file"; filename="C:\\Users\\me\\team.zip")", zip,
                                "application/zip") +
                           part("form-data; name=\"doc\"; filename*=UTF-8''%E4%B8%AD.md", "# hi") +
                           part(R"(form-data; name="empty"; filename="")", "") +
                           part(R"(attachment; name="ignored")", "x") + "--XyZ--\r\nepilogue";
  auto form = parse_multipart(kType, body);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->value("title"), "My team");
  EXPECT_EQ(form->value("empty"), "");  // no file chosen: a plain value
  EXPECT_FALSE(form->value("ignored"));
  // "file" and "doc" only: "empty" has no file name and became a value, and the attachment part
  // was skipped.
  ASSERT_EQ(form->files.size(), 2u);
  const MultipartFile* file = form->file("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "team.zip");
  EXPECT_EQ(file->content_type, "application/zip");
  EXPECT_EQ(file->data, zip);
  // Read where it lies: an upload is held once, in its body.
  EXPECT_EQ(file->data.data(), body.data() + body.find("PK\x03\x04"));
  EXPECT_EQ(form->file("doc")->filename, "中.md");
  EXPECT_EQ(form->file("missing"), nullptr);

  // The same through a request, with a quoted boundary.
  Request req;
  // The type matches in any letter case, but the boundary's value keeps its case. The charset
  // parameter before it is read and ignored.
  req.headers.add("Content-Type", "Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"");
  // This body starts with the delimiter itself, without the preamble and line break of the one
  // above, and ends right after the closing "--".
  req.body = part(R"(form-data; name="a")", "1") + "--XyZ--";
  auto from_req = parse_multipart(req);
  ASSERT_TRUE(from_req) << from_req.error().message();
  EXPECT_EQ(from_req->value("a"), "1");
}

TEST(MultipartTest, RefusesBrokenBodiesAndLimits) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    MultipartLimits limits;
    const char* error;
  };
  // With a limit of 2, the third part fails as soon as its delimiter line is read, before its
  // headers.
  MultipartLimits two_parts;
  two_parts.max_parts = 2;
  // One byte less than the 11 bytes of content in the "too much data" case.
  MultipartLimits small;
  small.max_total_size = 10;
  const std::string three = part(R"(form-data; name="a")", "1") + part(R"(form-data; name="b")", "2") +
                            part(R"(form-data; name="c")", "3") + "--XyZ--";
  const Case cases[] = {
      {"json body", "application/json", "{}", {}, "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", three, {}, "no multipart boundary param in Content-Type"},
      {"no delimiter", kType, "just text", {}, "multipart: NextPart: EOF"},
      {"cut short", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf", {},
       "multipart: NextPart: unexpected EOF"},
      {"headers cut short", kType, "--XyZ\r\nContent-Disposition: form-data", {},
       "multipart: NextPart: unexpected EOF in part headers"},
      {"too many parts", kType, three, two_parts, "multipart: message too large"},
      {"too much data", kType, part(R"(form-data; name="a")", std::string(11, 'a')) + "--XyZ--", small,
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto form = parse_multipart(c.content_type, c.body, c.limits);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(form.error().message(), c.error);
  }
  // Both limits are inclusive: three parts of one byte each just fit 3 and 3.
  EXPECT_TRUE(parse_multipart(kType, three, MultipartLimits{3, 3}));
}

TEST(MultipartTest, ParsesAnUploadOverHttp) {
  testing::TestServer server;
  server.router().post("/upload", [](RequestContext& ctx) {
    auto form = parse_multipart(ctx.request());
    if (!form) return ctx.response().set_text(400, form.error().message());
    const MultipartFile* f = form->file("file");
    // Value, file name and content go into one reply, so a single comparison of the response
    // covers all three. "?" and "none" would show which one was missing.
    ctx.response().set_text(200, std::string(form->value("name").value_or("?")) + "|" + (f ? f->filename + "|" + std::string(f->data) : "none"));
  });
  server.start();

  // Built by hand the way browsers send it, then carried over real HTTP.
  Headers h;
  h.add("Content-Type", kType);
  // The line break after the closing delimiter is epilogue, which the parser doesn't look at.
  const std::string body = part(R"(form-data; name="name")", "pkg") +
                           part(R"(form-data; name="file"; filename="a.zip")", std::string(100000, 'z')) + "--XyZ--\r\n";
  ClientResponse r = server.call("POST", "/upload", body, h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pkg|a.zip|" + std::string(100000, 'z'));
}

}  // namespace
}  // namespace orbana::http
