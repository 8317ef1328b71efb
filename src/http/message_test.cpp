/*
 * Checks two helpers against tables of inputs: path escaping, which must also decode back to the
 * bytes it started from, and the rewrite that makes a response inert in a browser. Each test walks
 * its table in one loop, and the second builds a fresh Response for each row, so no header carries
 * over to the next.
 */
#include "http/message.h"

#include <gtest/gtest.h>

namespace orbana::http {
namespace {

TEST(EscapePathTest, EscapesWhatAPathCannotHoldAndDecodesBack) {
  // The NUL row gives its length, 6, because a string_view made from the bare literal would end at
  // the NUL and lose the "x".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/"},
      {"/assets/index-3f.js", "/assets/index-3f.js"},
      {"/a b/c", "/a%20b/c"},
      {"/100%/x", "/100%25/x"},
      {"/q?x=1#frag", "/q%3Fx=1%23frag"},
      {"/\xE9\x97\xAE", "/%E9%97%AE"},
      {std::string_view("/nul\0x", 6), "/nul%00x"},
      {"/line\r\nX-Evil: 1", "/line%0D%0AX-Evil:%201"},
      {"/keep-._~!$&'()*+,;=:@", "/keep-._~!$&'()*+,;=:@"},
  };
  for (const auto& [decoded, want] : cases) {
    EXPECT_EQ(escape_path(decoded), want);
    // Decoding runs with plus_as_space off, so the "+" of the last row must come back as "+" and
    // not as a space.
    EXPECT_EQ(percent_decode(want), std::string(decoded));
  }
}

// Pictures and text stay inline; anything a browser would run, or that it
// might render as a document, leaves as a download.
TEST(MakeInert, NoTypeABrowserRunsStaysInline) {
  struct Case {
    const char* type_in;  // "" = no Content-Type
    const char* disposition_in;
    std::string body;
    const char* type_out;  // "" = none
    const char* disposition_out;
  };
  // A disposition that is already an attachment keeps its filename, while "inline" on a type a
  // browser runs is overruled. The last two rows differ only in the body: with bytes but no type
  // it becomes an octet-stream attachment, with neither it gets no type at all.
  const Case cases[] = {
      {"image/png", "", "png", "image/png", ""},
      {"image/jpeg", "", "jpg", "image/jpeg", ""},
      {"image/webp", "", "webp", "image/webp", ""},
      {"image/vnd.microsoft.icon", "", "ico", "image/vnd.microsoft.icon", ""},
      {"text/plain; charset=utf-8", "", "hi", "text/plain; charset=utf-8", ""},
      {"application/json; charset=utf-8", "", "{}", "application/json; charset=utf-8", ""},
      {"text/markdown", "", "# t", "text/markdown", ""},
      {"text/html; charset=utf-8", "", "<p>", "application/octet-stream", "attachment"},
      {" TEXT/HTML ", "", "<p>", "application/octet-stream", "attachment"},
      {"image/svg+xml", "", "<svg>", "application/octet-stream", "attachment"},
      {"text/xml; charset=utf-8", "", "<x>", "application/octet-stream", "attachment"},
      {"application/xml", "", "<x>", "application/octet-stream", "attachment"},
      {"application/xhtml+xml", "", "<x>", "application/octet-stream", "attachment"},
      {"application/vnd.mozilla.xul+xml", "", "<x>", "application/octet-stream", "attachment"},
      {"text/xsl", "", "<x>", "application/octet-stream", "attachment"},
      {"text/javascript; charset=utf-8", "", "1", "application/octet-stream", "attachment"},
      {"application/x-javascript", "", "1", "application/octet-stream", "attachment"},
      {"application/ecmascript", "", "1", "application/octet-stream", "attachment"},
      {"text/html", "attachment; filename=\"a.html\"", "<p>", "application/octet-stream",
       "attachment; filename=\"a.html\""},
      {"text/html", "inline", "<p>", "application/octet-stream", "attachment"},
      // Neither picture nor text: a download of its own type.
      {"application/pdf", "", "%PDF", "application/pdf", "attachment"},
      {"text/css; charset=utf-8", "", "a{}", "text/css; charset=utf-8", "attachment"},
      {"application/zip", "attachment; filename=t.zip", "PK", "application/zip", "attachment; filename=t.zip"},
      {"", "", "<html>", "application/octet-stream", "attachment"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type_in) + " | " + c.disposition_in);
    Response resp;
    resp.body = c.body;
    // An empty table entry leaves the header off, so those rows test a missing field and not an
    // empty one.
    if (*c.type_in) resp.headers.set("Content-Type", c.type_in);
    if (*c.disposition_in) resp.headers.set("Content-Disposition", c.disposition_in);
    make_inert(resp);
    EXPECT_EQ(resp.headers.get("X-Content-Type-Options"), "nosniff");
    // Comparing the whole list also proves that the policy is there exactly once.
    EXPECT_EQ(resp.headers.get_all("Content-Security-Policy"),
              std::vector<std::string_view>{"sandbox; default-src 'none'"});
    // get() gives "" for an absent field, which is how the "none" rows match.
    EXPECT_EQ(resp.headers.get("Content-Type"), c.type_out);
    EXPECT_EQ(resp.headers.get("Content-Disposition"), c.disposition_out);
  }
}

}  // namespace
}  // namespace orbana::http
