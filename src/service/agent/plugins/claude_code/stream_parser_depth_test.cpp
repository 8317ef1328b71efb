// One CLI output line nested as deep as JSON may be, read on a thread of its
// own as a run's lines are: a tool result whose content is the deep value
// comes out as its JSON text; one level deeper, the line is not JSON and
// gives nothing. Neither takes the thread down.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/agent/plugins/claude_code/stream_parser.h"

namespace orbana::agent::claude_code {
namespace {

// Objects `levels` deep, each with a member after the nested one.
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  for (int i = 0; i < levels; ++i) text += R"(,"b":2})";
  return text;
}

// The line itself holds the content four levels down (line, message,
// content list, item).
std::string tool_result_line(const std::string& content) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":)" + content +
         R"(,"is_error":false}]}})";
}

TEST(StreamParserDepth, LineAtTheJsonLimitIsReadAndOneDeeperIsDropped) {
  const std::string at_limit = nested(kMaxJsonDepth - 4);
  std::vector<Chunk> read, dropped;
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  std::thread([&] {
    read = parse_stream_json_line(tool_result_line(at_limit), /*is_streaming=*/true, quiet);
    dropped = parse_stream_json_line(tool_result_line(nested(kMaxJsonDepth - 3)), /*is_streaming=*/true, quiet);
  }).join();

  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].kind, ChunkKind::ToolResult);
  EXPECT_EQ(read[0].tool_id, "t1");
  EXPECT_EQ(read[0].content, at_limit);
  EXPECT_TRUE(dropped.empty());
}

}  // namespace
}  // namespace orbana::agent::claude_code
