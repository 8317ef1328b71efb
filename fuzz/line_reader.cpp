// Reading a child's output into lines, with the input arriving through a
// pipe in pieces of random size (so lines, "\r\n" pairs and UTF-8
// characters fall across reads). LineReader gives exactly the lines of a
// plain split at "\n" (a "\r" before the "\n" or at the very end dropped,
// a last line without "\n" kept) until the first line over the limit,
// then fails with a too-long error and stays failed. OutputDrain's line
// mode hands over every line, an over-long one cut to its first
// `max_line` bytes, whatever the pieces were.

#include <sched.h>
#include <unistd.h>

#include <thread>

#include "fuzz_support.h"
#include "platform/line_reader.h"
#include "platform/pipe.h"

using orbana::fuzz::drop_cr;
using orbana::fuzz::Input;
using orbana::fuzz::split_lines;
using orbana::fuzz::Splitter;
namespace platform = orbana::platform;

namespace {

// Writes `bytes` into the pipe in pieces on a thread of its own, then
// closes it.
std::thread feed(platform::UniqueFd fd, std::string_view bytes, std::uint32_t seed) {
  return std::thread([fd = std::move(fd), bytes, seed]() mutable {
    Splitter split(seed);
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), split.next(32));
      const ssize_t w = platform::write_no_sigpipe(fd.get(), bytes.data(), n);
      if (w <= 0) return;  // the reader gave up
      bytes.remove_prefix(static_cast<std::size_t>(w));
      sched_yield();
    }
  });
}

void check_reader(std::string_view stream, std::size_t max_line, std::uint32_t seed) {
  auto pipe = platform::make_pipe();
  FUZZ_CHECK(pipe.has_value());
  std::thread writer = feed(std::move(pipe->write), stream, seed);
  platform::LineReader reader(std::move(pipe->read), max_line);
  const std::size_t limit = std::max<std::size_t>(max_line, 1);
  for (const auto line : split_lines(stream)) {
    auto got = reader.next();
    if (line.size() + 1 > limit) {
      FUZZ_CHECK(!got && platform::is_line_too_long(got.error()));
      FUZZ_CHECK(!reader.next());
      reader = platform::LineReader(platform::UniqueFd(), 1);  // closes the pipe: the writer stops
      writer.join();
      return;
    }
    FUZZ_CHECK(got.has_value() && got->has_value());
    FUZZ_CHECK(**got == drop_cr(line));
  }
  auto end = reader.next();
  FUZZ_CHECK(end.has_value() && !end->has_value());
  writer.join();
}

void check_drain(std::string_view stream, std::size_t max_line, std::uint32_t seed) {
  auto pipe = platform::make_pipe();
  FUZZ_CHECK(pipe.has_value());
  std::thread writer = feed(std::move(pipe->write), stream, seed);
  std::vector<std::string> got;
  {
    auto drain = platform::OutputDrain::lines(std::move(pipe->read), max_line,
                                              [&](std::string_view line) { got.emplace_back(line); });
    drain.wait();
    FUZZ_CHECK(!drain.error());
  }
  writer.join();
  const std::size_t limit = std::max<std::size_t>(max_line, 1);
  std::vector<std::string> want;
  for (const auto line : split_lines(stream)) {
    want.emplace_back(line.size() <= limit ? drop_cr(line) : line.substr(0, limit));
  }
  FUZZ_CHECK(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::size_t max_line = in.byte() % 40;
  const std::uint32_t seed = in.u16();
  check_reader(in.rest(), max_line, seed);
  check_drain(in.rest(), max_line, seed);
  return 0;
}
