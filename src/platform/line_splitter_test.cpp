#include "platform/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  auto parted = [](std::string_view) { return LineSplitter::Taken{}; };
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

// Heads of a long line go to a taker that keeps only its first `keep`
// bytes of them and says so: the limit of 8 then bounds what it keeps, not
// the line, and a line whose heads were all dropped still ends, at the end
// of the stream too. A line reads as "<kept heads>|<end>".
TEST(LineSplitter, ALineInPartsIsBoundByWhatItsTakerHolds) {
  struct Case {
    std::size_t keep;
    std::vector<std::string> lines;
    LineSplitter::Fed fed;
  };
  const std::string stream = "abcdefghijkl\nxyz";
  const Case cases[] = {
      {0, {"|", "|"}, LineSplitter::Fed::Ok},
      {3, {"abc|", "xyz|"}, LineSplitter::Fed::Ok},
      {6, {}, LineSplitter::Fed::TooLong},  // six kept and two held: over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    LineSplitter splitter(8, LineSplitter::Long::Strict, /*part=*/2);
    std::string kept;
    std::vector<std::string> lines;
    auto emit = [&](std::string_view end) {
      lines.push_back(kept + "|" + std::string(end));
      kept.clear();
      return true;
    };
    auto skipped = [](std::size_t) { return true; };
    auto parted = [&](std::string_view head) {
      kept.append(head.substr(0, c.keep - std::min(c.keep, kept.size())));
      return LineSplitter::Taken{.held = kept.size()};
    };
    auto fed = LineSplitter::Fed::Ok;
    for (std::size_t i = 0; i < stream.size() && fed == LineSplitter::Fed::Ok; i += 2) {
      fed = splitter.feed(std::string_view(stream).substr(i, 2), emit, skipped, parted);
    }
    if (fed == LineSplitter::Fed::Ok) fed = splitter.finish(emit, skipped);
    EXPECT_EQ(fed, c.fed);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace orbana::platform
