#include "platform/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace orbana::platform {
namespace {

using namespace std::chrono_literals;

PipeEnds pipe_or_die() {
  auto p = make_pipe();
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Writes `data` from a thread of its own (it may be larger than the pipe
// buffer), then closes the write end. A reader that gives up early makes
// the write fail, which is the reader's business, not the feeder's.
std::thread feed(UniqueFd w, std::string data) {
  return std::thread([w = std::move(w), data = std::move(data)]() mutable {
    PipeWriter writer(std::move(w));
    ignore_error(writer.write_all(data), "a reader that gives up early is the reader's business");
  });
}

struct ReadAll {
  std::vector<std::string> lines;
  std::optional<Error> error;
};

ReadAll read_all(LineReader& r) {
  ReadAll out;
  for (;;) {
    auto line = r.next();
    if (!line) {
      out.error = line.error();
      return out;
    }
    if (!*line) return out;
    out.lines.emplace_back(**line);
  }
}

TEST(LineReader, SplitsLinesAndEnforcesTheLimit) {
  struct Case {
    std::string input;
    std::size_t max_line;
    std::vector<std::string> lines;
    bool too_long;
  };
  const Case cases[] = {
      {"", 16, {}, false},
      {"a\nb\n", 16, {"a", "b"}, false},
      {"a\nlast", 16, {"a", "last"}, false},            // last line without "\n"
      {"a\r\nb\r", 16, {"a", "b"}, false},              // "\r" before "\n" and at the end
      {"a\rb\n", 16, {"a\rb"}, false},                  // only a trailing "\r" goes
      {"\n\n", 16, {"", ""}, false},                    // empty lines are lines
      {"abc\n", 4, {"abc"}, false},                     // the limit counts the "\n"
      {"abc", 4, {"abc"}, false},
      {"ok\nabcd\nnever\n", 4, {"ok"}, true},           // one byte over
      {"ok\nabcd", 4, {"ok"}, true},                    // a last line counts as if it had "\n"
      {std::string(100000, 'y') + "\n", 1000, {}, true},  // detected without the "\n"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input of " << c.input.size() << " bytes, limit " << c.max_line);
    auto p = pipe_or_die();
    auto writer = feed(std::move(p.write), c.input);
    {
      LineReader reader(std::move(p.read), c.max_line);
      auto got = read_all(reader);
      EXPECT_EQ(got.lines, c.lines);
      EXPECT_EQ(got.error.has_value(), c.too_long);
      if (c.too_long && got.error) {
        EXPECT_TRUE(is_line_too_long(*got.error)) << got.error->message();
        // Stays failed rather than resuming mid-line.
        EXPECT_FALSE(reader.next().has_value());
      }
    }  // closing the read end releases a feeder stuck on the rest
    writer.join();
  }
}

TEST(LineReader, KeepsLinesIntactAcrossReadsAndBufferMoves) {
  // Lines of many lengths, some spanning several reads, some near the limit,
  // so buffer growth and compaction both happen.
  std::string input;
  std::vector<std::string> expected;
  const std::size_t limit = 300 * 1024;
  for (int i = 0; i < 4000; ++i) {
    std::size_t len = (static_cast<std::size_t>(i) * 7919) % (i % 97 == 0 ? limit - 1 : 3000);
    std::string line(len, static_cast<char>('a' + i % 26));
    line += std::to_string(i);
    if (line.size() >= limit) line.resize(limit - 1);
    expected.push_back(line);
    input += line + "\n";
  }
  auto p = pipe_or_die();
  auto writer = feed(std::move(p.write), input);
  LineReader reader(std::move(p.read), limit);
  auto got = read_all(reader);
  writer.join();
  EXPECT_FALSE(got.error.has_value());
  ASSERT_EQ(got.lines.size(), expected.size());
  EXPECT_TRUE(got.lines == expected);
}

TEST(LineReader, ContextEndsAWaitingRead) {
  auto p = pipe_or_die();  // the write end stays open: no data, no EOF
  auto [ctx, cancel] = with_cancel(background());
  LineReader reader(std::move(p.read), 1024, ctx);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto line = reader.next();
  canceller.join();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(is_cancelled(line.error())) << line.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(OutputDrain, LinesModeCutsOverLongLinesAndGoesOn) {
  auto p = pipe_or_die();
  std::string input = "short\n" + std::string(100, 'x') + "\nexact10chr\nCRLF\r\n" +
                      std::string(25, 'z') + "tail\n" + "last";
  auto writer = feed(std::move(p.write), input);
  std::mutex mu;
  std::vector<std::string> lines;
  auto drain = OutputDrain::lines(std::move(p.read), 10, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  drain.wait();
  writer.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"short", std::string(10, 'x'), "exact10chr", "CRLF",
                                             std::string(10, 'z'), "last"}));
  EXPECT_FALSE(drain.error().has_value());
}

TEST(OutputDrain, LinesModeDropsTheCrOfALineThatJustFillsTheLimit) {
  // The last line fills the ten bytes exactly, its "\r" included; nothing
  // after it shows whether it goes on, and it is not over the limit.
  auto p = pipe_or_die();
  auto writer = feed(std::move(p.write), "123456789\r\nabcdefghi\r");
  std::vector<std::string> lines;
  auto drain = OutputDrain::lines(std::move(p.read), 10, [&](std::string_view l) { lines.emplace_back(l); });
  drain.wait();
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"123456789", "abcdefghi"}));
}

TEST(OutputDrain, CollectKeepsTheHeadAndReadsTheRest) {
  auto p = pipe_or_die();
  std::string input = std::string(1000, 'h') + std::string(3 * 1024 * 1024, 'r');
  auto writer = feed(std::move(p.write), input);
  auto drain = OutputDrain::collect(std::move(p.read), 1000);
  // The writer finishing proves the whole stream was read, not just the head.
  writer.join();
  ASSERT_TRUE(drain.wait_for(5s));
  EXPECT_EQ(drain.text(), std::string(1000, 'h'));
  EXPECT_TRUE(drain.truncated());
}

TEST(OutputDrain, StopReturnsWhileTheWriterStillHoldsTheStream) {
  auto p = pipe_or_die();
  std::string held = "partial";
  ASSERT_EQ(::write(p.write.get(), held.data(), held.size()), static_cast<ssize_t>(held.size()));
  auto drain = OutputDrain::collect(std::move(p.read), 1024);
  EXPECT_FALSE(drain.wait_for(100ms));
  auto start = std::chrono::steady_clock::now();
  drain.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(drain.text(), "partial");
}

TEST(PipeWriter, CloseWakesABlockedWriteAndLaterWritesFail) {
  auto p = pipe_or_die();  // nobody reads: the write fills the pipe and blocks
  auto writer = std::make_shared<PipeWriter>(std::move(p.write));
  Status result;
  std::thread t([&] { result = writer->write_all(std::string(4 * 1024 * 1024, 'w')); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(writer->close().has_value());
  t.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(writer->write_all("more").has_value());
  EXPECT_FALSE(writer->close().has_value());  // a second close says so
}

TEST(PipeWriter, ReaderGoneIsAnErrorNotSigpipe) {
  // Default SIGPIPE disposition would end this test binary if it fired.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  auto p = pipe_or_die();
  p.read.reset();
  PipeWriter writer(std::move(p.write));
  auto st = writer.write_all("nobody listens");
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("Broken pipe"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace orbana::platform
