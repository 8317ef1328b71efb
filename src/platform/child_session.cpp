/*
 * Serves a child's output, input, exit and cancellation from one poll() loop in run(). Other
 * threads only change the mutex-guarded Stdin state and signal its eventfd; run() then does the
 * writing, closing and killing itself. Each pass handles due deadlines, builds the descriptor set,
 * waits, and serves what fired. After the loop, input is dropped, the group is killed if the run
 * failed or a pipe is still open, and either the leader's status or the failure is returned.
 */
#include "platform/child_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/cancel_watch.h"
#include "platform/line_splitter.h"

namespace orbana::platform {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// With O_NONBLOCK a read that finds no data gives EAGAIN, which read_stream() takes as nothing to
// do, instead of stalling the whole loop.
void set_nonblocking(const UniqueFd& fd) {
  if (!fd) return;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// State shared between run() and the calls from other threads. `mu` guards it, and notify() and
// drop() are called with it held.
struct ChildSession::Stdin {
  std::mutex mu;
  std::deque<std::string> queue;  // front() is partly written up to `offset`
  std::size_t offset = 0;
  bool close_requested = false;
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  bool gone = false;  // closed, or the child stopped reading: writes are dropped
  UniqueFd fd;
  UniqueFd wake;  // an eventfd: data queued or a close asked for

  // An eventfd adds up what is written to it, so several calls before the loop wakes merge into
  // one wake-up.
  void notify() {
    if (!wake) return;
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  // Final: `gone` is never cleared, so each later write() gives false.
  void drop() {
    gone = true;
    queue.clear();
    offset = 0;
    fd.reset();
  }
};

ChildSession::ChildSession(Process& process, Limits limits, ContextPtr ctx)
    : process_(process),
      limits_(limits),
      ctx_(std::move(ctx)),
      out_(process.take_stdout()),
      err_(process.take_stderr()),
      in_(std::make_shared<Stdin>()) {
  set_nonblocking(out_);
  set_nonblocking(err_);
  if (auto writer = process.stdin_pipe()) in_->fd = writer->take();
  // When standard input was not piped, write() refuses data from the start.
  if (!in_->fd) in_->gone = true;
  in_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

ChildSession::~ChildSession() = default;

bool ChildSession::write(std::string data) {
  std::lock_guard lock(in_->mu);
  // Tested before the empty check, so even an empty string gives false once input is closed or
  // gone.
  if (in_->gone || in_->close_requested) return false;
  if (data.empty()) return true;
  in_->queue.push_back(std::move(data));
  in_->notify();
  return true;
}

// The delay counts from this call, not from the start of run(). The wake-up makes a waiting poll()
// work out its timeout again with the new deadline.
void ChildSession::kill_after(std::chrono::milliseconds delay) {
  std::lock_guard lock(in_->mu);
  in_->kill_at = std::chrono::steady_clock::now() + delay;
  in_->notify();
}

void ChildSession::cancel_kill() {
  std::lock_guard lock(in_->mu);
  in_->kill_at.reset();
  in_->notify();
}

void ChildSession::close_stdin() {
  std::lock_guard lock(in_->mu);
  // Only a request: run() closes the descriptor once the queue is empty, so data queued earlier
  // still reaches the child.
  in_->close_requested = true;
  in_->notify();
}

Result<ExitStatus> ChildSession::run(const Handlers& handlers) {
  auto watch = CancelWatch::make(ctx_);
  if (!watch) return tl::unexpected(watch.error());
  Stdin& in = *in_;
  using Long = LineSplitter::Long;
  LineSplitter out_lines(limits_.stdout_line, handlers.on_stdout_too_long ? Long::Skip : Long::Strict,
                         handlers.on_stdout_part ? limits_.stdout_part : 0);
  LineSplitter err_lines(limits_.stderr_line, Long::Cut);
  auto on_out = [&](std::string_view line) { return !handlers.on_stdout || handlers.on_stdout(line); };
  auto on_err = [&](std::string_view line) { return !handlers.on_stderr || handlers.on_stderr(line); };
  auto on_too_long = [&](std::size_t bytes) { return handlers.on_stdout_too_long(bytes); };
  auto on_part = [&](std::string_view head) {
    LineSplitter::Taken taken{.go = handlers.on_stdout_part(head), .held = std::nullopt};
    if (handlers.stdout_part_held) taken.held = handlers.stdout_part_held();
    return taken;
  };
  auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);

  std::optional<ExitStatus> status;
  std::optional<Error> failure;
  std::optional<MonoTime> stop_reading;  // set once the leader has exited
  const bool watch_quiet = handlers.quiet.count() > 0 && handlers.on_quiet;
  // Only lines that reach on_out_line() move this deadline; pieces given to on_stdout_part and
  // lengths given to on_stdout_too_long do not.
  std::optional<MonoTime> quiet_at;  // armed while standard output is open
  if (watch_quiet) quiet_at = std::chrono::steady_clock::now() + handlers.quiet;
  auto on_out_line = [&](std::string_view line) {
    if (watch_quiet) quiet_at = std::chrono::steady_clock::now() + handlers.quiet;
    return on_out(line);
  };

  // Reads once from `fd`; false when the run must end with `failure`.
  auto read_stream = [&](UniqueFd& fd, LineSplitter& lines, auto& emit) {
    // One read per pass, so a child that floods one stream cannot keep the loop from the other
    // stream, the exit or a cancellation.
    const ssize_t n = ::read(fd.get(), buf.get(), kReadChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    LineSplitter::Fed fed;
    if (n > 0) {
      fed = lines.feed(std::string_view(buf.get(), static_cast<std::size_t>(n)), emit, on_too_long, on_part);
    } else {
      // Closed before finish(), which hands over a last line without "\n". The empty descriptor
      // also tells the check below that the stream has ended.
      fd.reset();  // the end of the stream, or a read error that ends it
      fed = lines.finish(emit, on_too_long);
    }
    if (fed == LineSplitter::Fed::TooLong) failure = line_too_long(limits_.stdout_line);
    if (fed == LineSplitter::Fed::Stopped) failure = Error(ErrorKind::Cancelled, "stopped");
    // on_stdout_end comes after the last line and is skipped when that line's handler stopped the
    // run.
    if (!failure && !fd && &fd == &out_) {
      quiet_at.reset();
      if (handlers.on_stdout_end) handlers.on_stdout_end();
    }
    return !failure;
  };
  auto write_stdin = [&] {
    std::lock_guard lock(in.mu);
    while (in.fd && !in.queue.empty()) {
      const std::string& front = in.queue.front();
      const ssize_t n = write_no_sigpipe(in.fd.get(), front.data() + in.offset, front.size() - in.offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) in.drop();  // the child stopped reading
        return;
      }
      in.offset += static_cast<std::size_t>(n);
      // A partial write waits for the next POLLOUT. If 60 of 100 bytes went out, offset is 60 and
      // the next write sends the remaining 40.
      if (in.offset < front.size()) return;
      in.queue.pop_front();
      in.offset = 0;
    }
  };

  // A closed pipe alone does not end the run, nor does the leader's exit: both streams must be
  // closed and the status known.
  while (out_ || err_ || !status) {
    const auto now = std::chrono::steady_clock::now();
    if (stop_reading && now >= *stop_reading) {
      lingered_ = true;
      break;
    }
    if (quiet_at && now >= *quiet_at) {
      // Cleared before the call so that one silence is reported once. The pass then starts over
      // because the handler may have taken time, which makes `now` stale.
      quiet_at.reset();
      handlers.on_quiet();
      continue;
    }
    bool want_write = false;
    std::optional<MonoTime> kill_at;
    {
      std::lock_guard lock(in.mu);
      if (in.fd && in.queue.empty() && in.close_requested) in.fd.reset();
      want_write = in.fd && !in.queue.empty();
      kill_at = in.kill_at;
      // Cleared under the lock so that the deadline fires once; the kill itself uses the local
      // copy after the lock is released.
      if (kill_at && now >= *kill_at) in.kill_at.reset();
    }
    if (kill_at && now >= *kill_at) {
      // A late kill is not a failure: the loop goes on until it sees the exit and the pipes end.
      killed_after_delay_ = true;
      ignore_error(process_.kill_group(SIGKILL), "the group may have ended on its own meanwhile");
      kill_at.reset();
    }
    // One slot for each of the six add() calls below; another source needs a larger array.
    pollfd fds[6];
    nfds_t n = 0;
    // Gives the slot's index, or -1 for a source left out, which fired() treats as silent.
    auto add = [&](bool wanted, int fd, short events) {
      if (!wanted || fd < 0) return -1;
      fds[n] = {fd, events, 0};
      return static_cast<int>(n++);
    };
    const int i_out = add(bool(out_), out_.get(), POLLIN);
    const int i_err = add(bool(err_), err_.get(), POLLIN);
    // `in.fd` is read without the lock because, after construction, only the thread in run()
    // changes it.
    const int i_in = add(want_write, in.fd.get(), POLLOUT);
    // Left out once the status is known, since an exit descriptor that stays readable would make
    // each poll() return at once.
    const int i_exit = add(!status, process_.exit_fd(), POLLIN);
    const int i_cancel = add(true, watch->fd(), POLLIN);
    const int i_wake = add(true, in.wake.get(), POLLIN);
    std::optional<MonoTime> wake_at;
    for (const auto& t : {stop_reading, quiet_at, kill_at}) {
      if (t && (!wake_at || *t < *wake_at)) wake_at = t;
    }
    int wait_ms = -1;
    if (wake_at) {
      // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and spin
      // until the deadline.
      wait_ms = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count()));
    }
    if (::poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      failure = errno_error("poll", errno);
      break;
    }
    // Tests for any event, because poll() reports POLLHUP and POLLERR unasked; the read or write
    // that follows then finds the end or the error.
    auto fired = [&](int i) { return i >= 0 && fds[i].revents != 0; };
    // Comes before the streams, so a cancellation wins over output that is ready in the same pass.
    if (fired(i_cancel) || watch->done()) {
      failure = watch->error();
      break;
    }
    if (fired(i_wake)) {
      // Reading resets the counter, without which poll() would keep returning. The queued data,
      // close or deadline is picked up at the top of the next pass.
      std::uint64_t count = 0;
      (void)!::read(in.wake.get(), &count, sizeof count);
    }
    if (fired(i_out) && !read_stream(out_, out_lines, on_out_line)) break;
    if (fired(i_err) && !read_stream(err_, err_lines, on_err)) break;
    if (fired(i_in)) write_stdin();
    if (fired(i_exit)) {
      // A zero wait never blocks the loop; if no status is ready yet, the next pass tries again.
      auto st = process_.wait_for(std::chrono::milliseconds::zero());
      if (!st) {
        failure = st.error();
        break;
      }
      if (*st) {
        status = **st;
        {
          std::lock_guard lock(in.mu);
          in.drop();
          in.kill_at.reset();  // nothing left to kill but what lingers, which `linger` bounds
        }
        // With the default linger of 2000 ms, a leader seen to exit at 10 s leaves its pipes until
        // 12 s, or less if both close earlier.
        stop_reading = std::chrono::steady_clock::now() + limits_.linger;
        if (handlers.on_exit) handlers.on_exit(*status);
      }
    }
  }

  {
    // Also covers runs that ended early, so a write() after run() gives false instead of queueing
    // data that nobody would send.
    std::lock_guard lock(in.mu);
    in.drop();
  }
  // Descendants holding a pipe past the linger, or a run that ends early:
  // nothing of the group is left writing into pipes nobody reads.
  if (failure || out_ || err_) ignore_error(process_.kill_group(SIGKILL), "the group may already be gone");
  out_.reset();
  err_.reset();
  if (failure) {
    // Killed: its end is near.
    if (!status) ignore_error(process_.wait(), "only reaps; the run's failure is what the caller hears");
    return tl::unexpected(std::move(*failure));
  }
  // Always set here: without a failure the loop ends either by its condition, which needs a
  // status, or by the linger deadline, which is set together with one.
  return *status;
}

}  // namespace orbana::platform
