#pragma once
// One child's standard streams and its exit, served by a single poll loop
// on the caller's thread: standard output and error are read as they come,
// queued standard-input writes go out as the pipe takes them, and the
// child's exit and the caller's cancellation are seen in the same wait. No
// thread of its own: a run that talks to a tool needs just the one it runs
// on.
//
//   platform::ChildSession session(process, {.stdout_line = 10 << 20, .stderr_line = 64 << 10}, ctx);
//   session.write(prompt);
//   session.close_stdin();
//   auto status = session.run({.on_stdout = parse_line, .on_stderr = keep_line});
//
// Lines are split at "\n"; a "\r" right before it (or at the very end of the
// stream) is dropped, and a last line without "\n" is still a line.
// Standard output is strict, as LineReader is: a line whose length with its
// "\n" passes `stdout_line` ends the run with an error for which
// is_line_too_long() holds, unless Handlers::on_stdout_too_long is set, which
// then hears of the line instead (Handlers::stdout_part_held narrows what
// counts to what is held of the line). Standard error is lenient, as
// OutputDrain is: a longer line is cut to its first `stderr_line` bytes.
//
// Whatever ends the run (the streams and the leader done, the context, a
// line over the limit, a handler's stop), the session never leaves the
// child writing into a full pipe, and it kills the whole group on every
// path but the plain end, where the group is killed only when descendants
// still hold a pipe `linger` after the leader's exit.
//
// Thread safety: run() is called once, on one thread; the handlers are
// called on that thread, in the order of each stream. write(),
// close_stdin(), kill_after() and cancel_kill() may be called from any
// thread, also from a handler, before or during run().

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/line_reader.h"  // is_line_too_long
#include "platform/pipe.h"
#include "platform/process.h"

namespace orbana::platform {

class ChildSession {
 public:
  struct Limits {
    std::size_t stdout_line = 10 * 1024 * 1024;
    std::size_t stderr_line = 64 * 1024;
    // With Handlers::on_stdout_part: the bytes of an unfinished
    // standard-output line held before they are handed over.
    std::size_t stdout_part = 256 * 1024;
    // How long pipes are still read after the leader exited, for output
    // its descendants hold open; then the group is killed.
    std::chrono::milliseconds linger{2000};
  };

  // Takes the process's standard output and error (when piped) and its
  // standard input. The Process must outlive the session.
  ChildSession(Process& process, Limits limits, ContextPtr ctx = nullptr);
  ~ChildSession();
  ChildSession(const ChildSession&) = delete;
  ChildSession& operator=(const ChildSession&) = delete;

  // Queues `data` for the child's standard input. Data queued after the
  // child stopped reading, or after close_stdin(), is dropped, and then
  // false is given.
  bool write(std::string data);
  // Closes standard input once everything queued before it is written.
  void close_stdin();
  // Kills the whole group when the run is still going `delay` from now; the
  // run then ends as it would after any kill: with the leader's status once
  // the pipes are done (see `linger`). A later call replaces the time.
  void kill_after(std::chrono::milliseconds delay);
  // Withdraws the time set by kill_after() when it has not come yet.
  void cancel_kill();

  struct Handlers {
    // Each gives false to end the run at once (the group is killed and
    // run() gives a Cancelled error "stopped").
    std::function<bool(std::string_view line)> on_stdout;
    std::function<bool(std::string_view line)> on_stderr;
    // When set, a standard-output line over the limit is dropped without
    // ending the run, and this gets its length (without its "\n") once the
    // line has ended; false ends the run as the others do. Memory stays
    // bounded by the limit however long the line.
    std::function<bool(std::size_t bytes)> on_stdout_too_long = nullptr;
    // When set (and on_stdout_too_long is not), a standard-output line
    // longer than Limits::stdout_part is not held whole: its head goes here
    // in pieces as it arrives, none longer than `stdout_part` plus one read
    // (64 KiB), and on_stdout then gets only the rest of the line (the line
    // is the pieces and that rest, joined). The limit counts the whole line,
    // unless stdout_part_held is set. False ends the run as the others do.
    std::function<bool(std::string_view head)> on_stdout_part = nullptr;
    // With on_stdout_part, for a handler that keeps only some of the pieces:
    // how many bytes of the current line's pieces it still holds, asked
    // after each piece. The limit then counts those and what the session
    // holds of the line, not the bytes that streamed by and were dropped,
    // so memory stays bounded by the limit while the line itself is not.
    std::function<std::size_t()> stdout_part_held = nullptr;
    // Standard output has ended (its last line was handed over first).
    std::function<void()> on_stdout_end = nullptr;
    // The leader's exit was seen; what the pipes still hold is read after.
    std::function<void(const ExitStatus&)> on_exit = nullptr;
    // Standard output brought no line for `quiet`: called once per silence,
    // the next line arms it again. Zero: never.
    std::chrono::milliseconds quiet{0};
    std::function<void()> on_quiet = nullptr;
  };
  // Runs until both streams have ended and the leader has exited, and gives
  // the leader's status; or until the context ends, a standard-output line
  // is over its limit, or a handler stops it, and gives that error.
  Result<ExitStatus> run(const Handlers& handlers);

  // After run(): the pipes were still open `linger` after the leader's
  // exit, so the group was killed and reading stopped there.
  bool lingered() const { return lingered_; }
  // After run(): the time set by kill_after() came while the run went on.
  bool killed_after_delay() const { return killed_after_delay_; }

 private:
  struct Stdin;
  Process& process_;
  Limits limits_;
  ContextPtr ctx_;
  UniqueFd out_, err_;
  std::shared_ptr<Stdin> in_;
  bool lingered_ = false;
  bool killed_after_delay_ = false;
};

}  // namespace orbana::platform
