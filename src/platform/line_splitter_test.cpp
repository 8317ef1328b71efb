#include "platform/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbana::platform {
namespace {

// The lines a splitter in `mode` with a limit of 4 gives for `stream`, fed
// a byte at a time; a skipped line reads as "<n skipped>".
std::vector<std::string> lines_of(LineSplitter::Long mode, std::string_view stream) {
  LineSplitter splitter(4, mode);
  std::vector<std::string> out;
  auto emit = [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  };
  auto skipped = [&](std::size_t n) {
    out.push_back("<" + std::to_string(n) + " skipped>");
    return true;
  };
  auto parted = [](std::string_view) { return true; };
  for (std::size_t i = 0; i < stream.size(); ++i) splitter.feed(stream.substr(i, 1), emit, skipped, parted);
  splitter.finish(emit, skipped);
  return out;
}

// A "\r" ends a line only right before its "\n" (or the stream's end); a
// line cut at its limit keeps every byte it holds, a "\r" among them.
TEST(LineSplitter, ACarriageReturnIsDroppedOnlyWhereTheLineEnds) {
  using Long = LineSplitter::Long;
  struct Case {
    Long mode;
    std::string stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {Long::Cut, "ab\r\ncd\r", {"ab", "cd"}},
      {Long::Cut, "abc\rdef\n", {"abc\r"}},
      {Long::Cut, "a\rbcde\n", {"a\rbc"}},
      {Long::Skip, "abc\r\nabcd\n", {"<4 skipped>", "<4 skipped>"}},
      {Long::Skip, "ab\r\n", {"ab"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(c.mode, c.stream), c.lines) << c.stream;
  }
}

}  // namespace
}  // namespace orbana::platform
