// The splitter every agent's output runs through (platform::LineSplitter,
// inside ChildSession), fed the stream in pieces of random size, so lines,
// "\r\n" pairs and long lines fall across reads. Each mode must give the
// lines of a plain split at "\n" (a "\r" before the "\n", or at the very
// end, dropped; a last line without "\n" kept), whatever the pieces:
//   Strict  every line until the first one over the limit (its "\n"
//           counted), then TooLong; with parts, a long line's heads and
//           its end joined give the line, no head held past a part and
//           one piece, and no head ending in a "\r" that ends the line;
//   Cut     every line, one over the limit cut to its first bytes;
//   Skip    every line, one over the limit (its "\n" counted) replaced by
//           its length.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/line_splitter.h"

using orbana::fuzz::drop_cr;
using orbana::fuzz::Input;
using orbana::fuzz::split_lines;
using orbana::fuzz::Splitter;
using orbana::platform::LineSplitter;

namespace {

// What the splitter handed over: a line (its heads joined to its end), or
// a skipped line's length.
struct Out {
  std::string line;
  std::size_t skipped = 0;
  bool was_skipped = false;
  bool operator==(const Out&) const = default;
};

struct Run {
  std::vector<Out> out;
  std::string heads;  // of the line in progress
  bool too_long = false;
};

Run split(std::string_view stream, std::size_t max_line, LineSplitter::Long mode, std::size_t part,
          std::uint32_t seed, std::size_t max_piece) {
  LineSplitter splitter(max_line, mode, part);
  Run run;
  auto emit = [&](std::string_view line) {
    run.out.push_back({.line = run.heads + std::string(line)});
    run.heads.clear();
    return true;
  };
  auto skipped = [&](std::size_t bytes) {
    FUZZ_CHECK(run.heads.empty());
    run.out.push_back({.skipped = bytes, .was_skipped = true});
    return true;
  };
  auto parted = [&](std::string_view head) {
    FUZZ_CHECK(part > 0 && !head.empty());
    // Under a part before a read, or a "\r" held back from the last head.
    FUZZ_CHECK(head.size() < std::max<std::size_t>(part, 2) + max_piece);
    run.heads.append(head);
    // Keeps every head: the whole line counts towards the limit.
    return LineSplitter::Taken{};
  };
  Splitter pieces(seed);
  while (!stream.empty()) {
    const std::size_t n = std::min(stream.size(), pieces.next(max_piece));
    if (splitter.feed(stream.substr(0, n), emit, skipped, parted) == LineSplitter::Fed::TooLong) {
      run.too_long = true;
      return run;
    }
    stream.remove_prefix(n);
  }
  FUZZ_CHECK(splitter.finish(emit, skipped) == LineSplitter::Fed::Ok);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::size_t max_line = in.byte() % 48 + 1;
  const std::size_t part = in.byte() % 12;
  const std::size_t max_piece = in.byte() % 16 + 1;
  const std::uint32_t seed = in.u16();
  const std::string_view stream = in.rest();
  const auto lines = split_lines(stream);

  // Strict: the lines up to the first too long, then the failure.
  const Run strict = split(stream, max_line, LineSplitter::Long::Strict, part, seed, max_piece);
  std::size_t i = 0;
  for (; i < lines.size() && lines[i].size() + 1 <= max_line; ++i) {
    FUZZ_CHECK(i < strict.out.size() && strict.out[i] == Out{.line = std::string(drop_cr(lines[i]))});
  }
  FUZZ_CHECK(strict.out.size() == i);
  FUZZ_CHECK(strict.too_long == (i < lines.size()));

  std::vector<Out> cut;
  std::vector<Out> skip;
  for (const auto line : lines) {
    cut.push_back({.line = std::string(line.size() <= max_line ? drop_cr(line) : line.substr(0, max_line))});
    skip.push_back(line.size() + 1 <= max_line ? Out{.line = std::string(drop_cr(line))}
                                               : Out{.skipped = line.size(), .was_skipped = true});
  }
  FUZZ_CHECK(split(stream, max_line, LineSplitter::Long::Cut, part, seed, max_piece).out == cut);
  FUZZ_CHECK(split(stream, max_line, LineSplitter::Long::Skip, part, seed, max_piece).out == skip);
  return 0;
}
