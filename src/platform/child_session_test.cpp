#include "platform/child_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_ledger.h"

namespace orbana::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

const std::string kSessionHelper = std::string(ORBANA_TEST_BIN_DIR) + "/helpers/process_helper";

Process start(std::vector<std::string> args, bool pipe_stdin = false) {
  ProcessSpec launch;
  launch.program = kSessionHelper;
  launch.args = std::move(args);
  launch.pipe_stdin = pipe_stdin;
  launch.pipe_stdout = launch.pipe_stderr = true;
  auto p = spawn(launch);
  if (!p) ADD_FAILURE() << p.error().message();
  return p ? std::move(*p) : Process();
}

struct Collected {
  std::vector<std::string> out, err;
  ChildSession::Handlers handlers() {
    return {.on_stdout = [this](std::string_view l) { return out.emplace_back(l), true; },
            .on_stderr = [this](std::string_view l) { return err.emplace_back(l), true; }};
  }
};

bool running(pid_t pid) {
  auto st = read_proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

TEST(ChildSession, InterleavedFloodsArriveWholeAndInOrder) {
  constexpr int kLines = 5000;  // about 1 MB on each stream, far past a pipe's buffer
  auto p = start({"interleave", std::to_string(kLines)});
  Collected got;
  ChildSession session(p, {});
  auto st = session.run(got.handlers());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->success());
  EXPECT_FALSE(session.lingered());
  ASSERT_EQ(got.out.size(), std::size_t{kLines});
  ASSERT_EQ(got.err.size(), std::size_t{kLines});
  const std::string pad(190, '.');
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(got.out[i], "out " + std::to_string(i + 1) + " " + pad);
    ASSERT_EQ(got.err[i], "err " + std::to_string(i + 1) + " " + pad);
  }
}

TEST(ChildSession, StdinQueuedBeforeAndDuringTheRunIsEchoed) {
  auto p = start({"echo"}, /*pipe_stdin=*/true);
  ChildSession session(p, {});
  std::string big(300 * 1024, 'x');  // more than the pipe holds: writes and reads overlap
  session.write("first\n");
  session.write(big + "\n");
  Collected got;
  auto handlers = got.handlers();
  handlers.on_stdout = [&](std::string_view l) {
    got.out.emplace_back(l);
    if (got.out.size() == 2) {
      EXPECT_TRUE(session.write("last\n"));  // from a handler, on the loop's own thread
      session.close_stdin();
      EXPECT_FALSE(session.write("dropped\n"));
    }
    return true;
  };
  auto st = session.run(handlers);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->success());
  EXPECT_EQ(got.out, (std::vector<std::string>{"first", big, "last"}));
}

TEST(ChildSession, LinesAtAndOverTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool too_long;
  };
  // The limit counts a line with its "\n".
  const Case cases[] = {
      {"at the limit", {"bigline", "4095"}, false},
      {"one over", {"bigline", "4096"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(c.args);
    Collected got;
    ChildSession session(p, {.stdout_line = 4096});
    auto st = session.run(got.handlers());
    if (c.too_long) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(is_line_too_long(st.error())) << st.error().message();
      EXPECT_EQ(st.error().message(), "line too long (limit 4096 bytes)");
      EXPECT_TRUE(got.out.empty());
    } else {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(got.out.size(), 1u);
      EXPECT_EQ(got.out[0].size(), 4095u);
    }
  }
  // Standard error only cuts a long line.
  auto p = start({"stderr-flood", "10000"});
  Collected got;
  ChildSession session(p, {.stderr_line = 1000});
  auto st = session.run(got.handlers());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.err, std::vector<std::string>{std::string(1000, 'e')});
  EXPECT_EQ(got.out, std::vector<std::string>{"done"});
}

// A long line asked for in parts is never held whole by the session: its
// head arrives in bounded pieces, its end as the line, and joined they are
// the line; a "\r" before the "\n" is still dropped wherever a piece ends,
// short lines come whole, and the limit still counts the whole line.
TEST(ChildSession, ALongLineAskedForInPartsIsHandedOverAsItArrives) {
  constexpr std::size_t kPart = 1000;
  constexpr std::size_t kOneRead = 64 * 1024;
  std::vector<std::string> lines = {"before", std::string(kPart, 'x')};
  for (std::size_t n : {kPart + 1, 300'000ul, 2'000'000ul}) {
    std::string line(n, 'y');
    for (std::size_t i = 0; i < n; i += 7) line[i] = static_cast<char>('a' + i % 26);
    lines.push_back(std::move(line));
  }
  lines.push_back("after");
  std::string input;
  for (const auto& l : lines) input += l + "\r\n";
  input += std::string(5000, 'w');  // the last line has no "\n"
  lines.push_back(std::string(5000, 'w'));

  auto p = start({"echo"}, /*pipe_stdin=*/true);
  ChildSession session(p, {.stdout_line = 2'000'002, .stdout_part = kPart});
  session.write(input);
  session.close_stdin();
  std::vector<std::string> got;
  std::string head;
  std::size_t longest_piece = 0;
  auto st = session.run({.on_stdout = [&](std::string_view l) { return got.push_back(head + std::string(l)), head.clear(), true; },
                         .on_stderr = nullptr,
                         .on_stdout_part = [&](std::string_view piece) {
                           EXPECT_FALSE(piece.empty());
                           longest_piece = std::max(longest_piece, piece.size());
                           return head.append(piece), true;
                         }});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(got.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i], lines[i]) << "line " << i;
  EXPECT_GE(longest_piece, kPart);
  EXPECT_LE(longest_piece, kPart + kOneRead);

  // A "\r" that ends what has come may yet end the line: it is kept back
  // from the piece until the "\n" shows, which the child writes only once
  // the piece has been handed over.
  auto r = start({"echo"}, /*pipe_stdin=*/true);
  ChildSession paced(r, {.stdout_part = kPart});
  paced.write(std::string(kPart, 'z') + "\r");
  std::vector<std::string> paced_lines;
  head.clear();
  st = paced.run({.on_stdout = [&](std::string_view l) { return paced_lines.push_back(head + std::string(l)), head.clear(), true; },
                  .on_stderr = nullptr,
                  .on_stdout_part = [&](std::string_view piece) {
                    head.append(piece);
                    paced.write("\nend\n");
                    paced.close_stdin();
                    return true;
                  }});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(paced_lines, (std::vector<std::string>{std::string(kPart, 'z'), "end"}));

  // One byte over the limit, counted across the pieces.
  auto q = start({"echo"}, /*pipe_stdin=*/true);
  ChildSession strict(q, {.stdout_line = 300'000, .stdout_part = kPart});
  strict.write(std::string(300'000, 'v') + "\n");
  strict.close_stdin();
  std::size_t handed = 0;
  auto failed = strict.run({.on_stdout = [](std::string_view) { return true; },
                            .on_stderr = nullptr,
                            .on_stdout_part = [&](std::string_view piece) { return handed += piece.size(), true; }});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_line_too_long(failed.error())) << failed.error().message();
  EXPECT_LT(handed, 300'000u);
}

// A handler that keeps only some of a long line's pieces says so, and the
// limit then bounds what it keeps: a 20 MB line whose pieces are dropped is
// read to its end, one whose kept part grows past the limit is not.
TEST(ChildSession, ALongLineIsBoundByWhatIsHeldOfItWhenTheHandlerSaysSo) {
  constexpr std::size_t kLimit = 10 << 20;  // the default limits
  constexpr std::size_t kEndAtMost = (256 << 10) + (64 << 10);
  std::string line(20'000'000, 'y');
  for (std::size_t i = 0; i < line.size(); i += 7) line[i] = static_cast<char>('a' + i % 26);
  struct Row {
    std::size_t keep;  // of the pieces, the first `keep` bytes are kept
    bool fits;
  };
  for (const Row row : {Row{1000, true}, Row{9 << 20, true}, Row{kLimit, false}}) {
    SCOPED_TRACE(row.keep);
    auto p = start({"echo"}, /*pipe_stdin=*/true);
    ChildSession session(p, {});
    session.write(line + "\n");
    session.write("after\n");
    session.close_stdin();
    std::string kept, end;
    std::vector<std::string> after;
    auto st = session.run({.on_stdout = [&](std::string_view l) {
                             if (end.empty() && !kept.empty()) return end = l, true;
                             return after.emplace_back(l), true;
                           },
                           .on_stderr = nullptr,
                           .on_stdout_part = [&](std::string_view piece) {
                             kept.append(piece.substr(0, row.keep - std::min(row.keep, kept.size())));
                             return true;
                           },
                           .stdout_part_held = [&] { return kept.size(); }});
    if (!row.fits) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(is_line_too_long(st.error())) << st.error().message();
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(kept, line.substr(0, row.keep));
    ASSERT_FALSE(end.empty());
    EXPECT_LE(end.size(), kEndAtMost);
    EXPECT_EQ(end, line.substr(line.size() - end.size()));
    EXPECT_EQ(after, (std::vector<std::string>{"after"}));
  }
}

TEST(ChildSession, ALongLineIsSkippedWhenAskedAndReadingGoesOn) {
  auto p = start({"echo"}, /*pipe_stdin=*/true);
  std::vector<std::string> out;
  std::vector<std::size_t> skipped;
  ChildSession session(p, {.stdout_line = 4096});
  session.write("before\n" + std::string(4095, 'x') + "\n" + std::string(4096, 'w') + "\n" +
                std::string(300'000, 'y') + "\r\nafter\n" + std::string(5000, 'z'));
  session.close_stdin();
  auto st = session.run({.on_stdout = [&](std::string_view l) { return out.emplace_back(l), true; },
                         .on_stderr = nullptr,
                         .on_stdout_too_long = [&](std::size_t bytes) { return skipped.push_back(bytes), true; }});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, (std::vector<std::string>{"before", std::string(4095, 'x'), "after"}));
  EXPECT_EQ(skipped, (std::vector<std::size_t>{4096, 300'001, 5000}));
}

TEST(ChildSession, AGrandchildHoldingThePipeIsKilledAfterTheLinger) {
  auto p = start({"grandchild"});
  Collected got;
  ChildSession session(p, {.linger = 300ms});
  const auto t0 = steady_clock::now();
  auto st = session.run(got.handlers());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->success()) << "the leader's own status";
  EXPECT_TRUE(session.lingered());
  EXPECT_LT(steady_clock::now() - t0, 10s);
  ASSERT_EQ(got.out.size(), 1u);
  const pid_t grandchild = std::stoi(got.out[0]);
  for (auto until = steady_clock::now() + 5s; running(grandchild) && steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(running(grandchild));
}

TEST(ChildSession, CancelEndsARunBlockedOnAFullStdin) {
  // The child never reads: the queued input fills the pipe and stays.
  auto p = start({"sleep", "60000"}, /*pipe_stdin=*/true);
  auto [ctx, cancel] = with_cancel(background());
  ChildSession session(p, {}, ctx);
  session.write(std::string(1 << 20, 'x'));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto t0 = steady_clock::now();
  auto st = session.run({});
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(steady_clock::now() - t0, 10s);
  auto ended = p.wait_for(5s);
  ASSERT_TRUE(ended && *ended) << "the child was not killed";
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

// A child that prints once and then outlives what the caller will wait:
// one silence is reported, the delayed kill ends it, and the end of its
// output and its exit are both seen before run() gives the status.
TEST(ChildSession, QuietSpellsAndADelayedKill) {
  auto p = start({"ignore-term"});
  ChildSession session(p, {});
  std::vector<std::string> events;
  ChildSession::Handlers h;
  h.on_stdout = [&](std::string_view l) {
    events.push_back("line " + std::string(l));
    session.kill_after(400ms);
    return true;
  };
  h.on_stdout_end = [&] { events.push_back("stdout end"); };
  h.on_exit = [&](const ExitStatus& st) { events.push_back("exit " + st.to_string()); };
  h.quiet = 100ms;
  h.on_quiet = [&] { events.push_back("quiet"); };
  const auto t0 = steady_clock::now();
  auto st = session.run(h);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(session.killed_after_delay());
  EXPECT_FALSE(session.lingered());
  EXPECT_LT(steady_clock::now() - t0, 10s);
  // A slow start may count as a silence of its own before the line.
  auto line = std::find(events.begin(), events.end(), "line ready");
  ASSERT_NE(line, events.end());
  EXPECT_LE(line - events.begin(), 1);
  ASSERT_GE(events.end() - line, 4);
  EXPECT_EQ(line[1], "quiet");
  // Killing the group closes the pipe and ends the leader in either order.
  EXPECT_THAT(std::vector<std::string>(line + 2, events.end()),
              ::testing::UnorderedElementsAre("stdout end", "exit signal: killed"));
}

TEST(ChildSession, AHandlerCanStopTheRun) {
  auto p = start({"lines", "100000"});
  int seen = 0;
  ChildSession session(p, {});
  auto st = session.run({.on_stdout = [&](std::string_view) { return ++seen < 3; }, .on_stderr = nullptr});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(p.alive());
}

}  // namespace
}  // namespace orbana::platform
