#include "service/message/page_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace orbana::message {
namespace {

// What a stored document turns into when it is read and written again.
std::string rewritten(std::string_view text) {
  auto j = parse_json(text);
  return j ? dump_json(*j) : "<invalid>";
}

TEST(WrittenJson, AcceptsOnlyTextThatWritingWouldKeep) {
  struct Case {
    std::string text;
    bool written;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"b1","type":"text","content":"hi","timestamp":1765000000000}])", true},
      {R"({"a":[],"b":{},"c":[null,true,false,-12,0,18446744073709551615]})", true},
      {R"({"s":"tab\t nl\n quote\" back\\ bell\u0007 lt\u003c gt\u003e amp\u0026 ls\u2028"})", true},
      {"{\"cjk\":\"\xE4\xB8\xAD\xE6\x96\x87\",\"emoji\":\"\xF0\x9F\x98\x80\",\"del\":\"\x7F\"}", true},
      {"null", true},
      {"\"\"", true},
      // White space, which writing drops.
      {R"([1, 2])", false},
      {" [1]", false},
      {"[1]\n", false},
      // Escapes writing would not use, or would write another way.
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u001F"])", false},  // upper-case hex
      {R"(["\u00e9"])", false},
      {R"(["\ufffd"])", false},  // stands for a bad byte; read back, it is written raw
      {R"(["\ud83d\ude00"])", false},
      // Raw characters writing escapes.
      {"[\"<b>\"]", false},
      {"[\"a&b\"]", false},
      {"[\"\xE2\x80\xA8\"]", false},
      {"[\"\x01\"]", false},
      {"[\"\xC3\x28\"]", false},  // invalid UTF-8
      // Numbers that do not read back as themselves, and some that do but
      // are left to the slow path.
      {"[-0]", false},
      {"[1.0]", false},
      {"[1.5]", false},
      {"[1e3]", false},
      {"[18446744073709551616]", false},
      {"[-9223372036854775809]", false},
      {"[01]", false},
      // A repeated key reads back as its last member only.
      {R"({"a":1,"b":2,"a":3})", false},
      {R"([{"a":1},{"a":2}])", true},  // the same key in two objects
      // Not JSON, or not one document.
      {"", false},
      {"[1,]", false},
      {"[1", false},
      {"{\"a\"}", false},
      {"[1][2]", false},
      {"nul", false},
      {std::string(600, '[') + std::string(600, ']'), false},  // deeper than the fast path goes
      {std::string(100, '[') + std::string(100, ']'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(is_written_json(c.text), c.written);
    // The promise the answer rests on.
    if (c.written) {
      EXPECT_EQ(rewritten(c.text), c.text);
    }
  }
}

model::Message message_with_blocks(std::optional<std::string> blocks) {
  model::Message m;
  m.id = Uuid::random();
  m.thread_id = Uuid::random();
  m.role = model::MessageRole::Agent;
  m.agent_id = "developer";
  m.content = "done";
  m.content_blocks = std::move(blocks);
  m.message_type = "text";
  m.created_at = std::chrono::system_clock::now();
  return m;
}

TEST(MessagesJson, WritesTheSameBytesAsTheDocument) {
  std::vector<model::Message> page;
  for (std::optional<std::string> blocks : std::vector<std::optional<std::string>>{
           std::nullopt,
           "",
           "null",
           "[]",
           R"([{"id":"b1","type":"text","content":"a \"quoted\" line\n"}])",
           R"([ {"id" : "b1"} ])",         // spaced: read and written again
           R"([{"a":1,"a":2}])",           // a repeated key: the last value wins
           R"([{"n":1.50,"u":"\u00e9"}])",  // forms writing changes
           "not json",                     // unreadable: null
           "[\"bad \xFF byte\"]",
           R"([0])",  // the same text as the stand-in for blocks
       }) {
    page.push_back(message_with_blocks(std::move(blocks)));
  }
  // Texts that hold the blocks member's own text must not be taken for it.
  page.push_back(message_with_blocks(R"([{"x":1}])"));
  page.back().content = R"(before "contentBlocks":[0] after)";
  page.back().agent_id = R"("contentBlocks":[0])";
  page.push_back(message_with_blocks(R"([{"x":2}])"));
  page.back().metadata = R"({"contentBlocks":[0]})";
  page.back().mentions = {"a", "b"};
  page.back().origin = "callback";
  page.back().reply_to = Uuid::random();
  page.back().content = "invalid \xC3 UTF-8 and <html> & \xE2\x80\xA8";

  const std::string want = dump_json(to_json_array(page));
  std::string got = "prefix:";
  append_messages_json(got, page);
  EXPECT_EQ(got, "prefix:" + want);
  // The page is left as it was.
  EXPECT_EQ(dump_json(to_json_array(page)), want);

  std::string empty;
  std::vector<model::Message> none;
  append_messages_json(empty, none);
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace orbana::message
