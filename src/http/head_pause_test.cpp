// The read step (restinio_steps.h) pauses the HTTP parser at the end of a
// head whose body is to come, screens the head, and then feeds the parser
// the rest of its input from where it stopped. That relies on how the
// parser library stops when paused there, which its interface does not
// promise: it returns before the head's last byte, so the rest is never
// empty, and it takes the body from there once resumed. These cases hold
// the library to it.

#include <http_parser.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Seen {
  bool head = false;
  bool complete = false;
  std::string body;
};

int pause_at_head(http_parser* p) {
  static_cast<Seen*>(p->data)->head = true;
  http_parser_pause(p, 1);
  return 0;
}
int take_body(http_parser* p, const char* at, size_t n) {
  static_cast<Seen*>(p->data)->body.append(at, n);
  return 0;
}
int complete(http_parser* p) {
  static_cast<Seen*>(p->data)->complete = true;
  return 0;
}

TEST(HeadPauseTest, PausedAtTheHeadTheParserStopsBeforeItsLastByteAndGoesOnFromThere) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_headers_complete = pause_at_head;
  settings.on_body = take_body;
  settings.on_message_complete = complete;

  const std::string fixed = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // as sent
  };
  const Case cases[] = {
      {"a declared length", fixed, "hello"},
      {"chunked", chunked, "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (const bool body_with_head : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (body_with_head ? ", body in the same read" : ", head alone"));
      Seen seen;
      http_parser parser;
      http_parser_init(&parser, HTTP_REQUEST);
      parser.data = &seen;
      const std::string first = body_with_head ? c.head + c.body : c.head;
      const size_t parsed = http_parser_execute(&parser, &settings, first.data(), first.size());
      ASSERT_TRUE(seen.head);
      EXPECT_EQ(HTTP_PARSER_ERRNO(&parser), HPE_PAUSED);
      EXPECT_EQ(parsed, c.head.size() - 1);  // the head's last "\n" is still to parse
      EXPECT_TRUE(seen.body.empty());

      http_parser_pause(&parser, 0);
      const std::string rest = first.substr(parsed) + (body_with_head ? "" : c.body);
      EXPECT_EQ(http_parser_execute(&parser, &settings, rest.data(), rest.size()), rest.size());
      EXPECT_EQ(HTTP_PARSER_ERRNO(&parser), HPE_OK);
      EXPECT_EQ(seen.body, "hello");
      EXPECT_TRUE(seen.complete);
    }
  }
}

}  // namespace
