/*
 * Turns the bytes of a descriptor into lines or kept text, by pull or by push. LineReader works on
 * the caller's thread: next() searches its buffer and calls fill() for one more read only when no
 * whole line is there. OutputDrain runs pump() on its own thread, which feeds each chunk to the
 * lambda set up by lines() or collect(); finish() then publishes the end to waiters. Results are
 * shared under a mutex, while stop() uses an atomic flag and a waker to reach a thread that is
 * waiting for data.
 */
#include "platform/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/cancel_watch.h"

namespace orbana::platform {

namespace {

constexpr std::size_t kLineReadChunk = 64 * 1024;
constexpr std::string_view kTooLong = "line too long";
constexpr ErrorCode kTooLongCode{"line too long"};

// Removes one "\r" at most: "a\r\r" becomes "a\r".
std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Compares the code, not the text, since the message varies with the limit.
bool is_line_too_long(const Error& e) { return e.has_code(kTooLongCode); }

Error line_too_long(std::size_t max_line) {
  return Error(ErrorKind::Invalid, std::string(kTooLong) + " (limit " + std::to_string(max_line) + " bytes)",
               &kTooLongCode);
}

// ---- LineReader ----------------------------------------------------------

struct LineReader::State {
  UniqueFd fd;
  std::size_t max_line;
  CancelWatch cancel;
  // Once set, next() returns this error on each call and reads no further.
  std::optional<Error> failed;
  bool eof = false;
  // buf[start, end) is unread data; buf[start, scan) is known to hold no "\n".
  std::unique_ptr<char[]> buf;
  // Kept in the order start <= scan <= end <= cap.
  std::size_t cap = 0, start = 0, scan = 0, end = 0;

  Result<std::optional<std::string_view>> fail_with(Error e) {
    failed = e;
    return tl::unexpected(std::move(e));
  }
  Error too_long() const { return line_too_long(max_line); }

  // Makes room for at least kLineReadChunk more bytes, never holding much more
  // than one maximal line.
  void reserve() {
    // Moving the unread bytes to the front overwrites lines already handed out, which is why a
    // view from next() lasts only until the next call.
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    if (cap - end >= kLineReadChunk) return;
    std::size_t want = std::max(cap * 2, end + kLineReadChunk);
    // The cap still leaves a full chunk free, as it is never below end + kLineReadChunk. With
    // max_line 1000 and 500 bytes held in a 65536-byte buffer, doubling asks for 131072 and this
    // cuts it to 66536.
    want = std::min(want, std::max(max_line, end) + kLineReadChunk);
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    if (end > 0) std::memcpy(bigger.get(), buf.get(), end);
    buf = std::move(bigger);
    cap = want;
  }

  // Reads once into the buffer; sets eof at the end of the stream.
  Status fill() {
    reserve();
    for (;;) {
      // Checked before reading, so a finished context wins even when data is ready.
      if (cancel.done()) return tl::unexpected(cancel.error());
      // Without a descriptor to watch for cancellation, the read below does the waiting itself.
      if (cancel.fd() >= 0) {
        auto ready = wait_fd(fd.get(), POLLIN, cancel.fd(), std::nullopt);
        if (!ready) return tl::unexpected(ready.error());
        if (*ready == FdReady::Woken) return tl::unexpected(cancel.error());
      }
      ssize_t n = ::read(fd.get(), buf.get() + end, cap - end);
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        return {};
      }
      if (n == 0) {
        eof = true;
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A non-blocking descriptor without a context: wait for data here.
        auto ready = wait_fd(fd.get(), POLLIN, -1, std::nullopt);
        if (!ready) return tl::unexpected(ready.error());
        continue;
      }
      return tl::unexpected(errno_error("read", errno));
    }
  }
};

LineReader::LineReader(UniqueFd fd, std::size_t max_line, ContextPtr ctx) : s_(std::make_unique<State>()) {
  s_->fd = std::move(fd);
  // A limit of 0 would make next() fail on an empty buffer, even for an empty stream. With 1,
  // empty lines still pass.
  s_->max_line = std::max<std::size_t>(max_line, 1);
  auto watch = CancelWatch::make(std::move(ctx));
  if (watch) {
    s_->cancel = std::move(*watch);
  } else {
    // A constructor has no result to return, so the failure is kept for the first next() to
    // report.
    s_->failed = watch.error();
  }
}

LineReader::~LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;

Result<std::optional<std::string_view>> LineReader::next() {
  State& s = *s_;
  if (s.failed) return tl::unexpected(*s.failed);
  for (;;) {
    if (s.scan < s.end) {
      const char* base = s.buf.get();
      // Starts at scan, not start, so a long line arriving over many reads is not searched again
      // from its beginning each time.
      const void* nl = std::memchr(base + s.scan, '\n', s.end - s.scan);
      if (nl != nullptr) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
        std::size_t len = at - s.start;
        // The 1 is the "\n": with a limit of 4, "abc\n" passes and "abcd\n" fails.
        if (len + 1 > s.max_line) return s.fail_with(s.too_long());
        std::string_view line(base + s.start, len);
        s.start = s.scan = at + 1;
        return drop_cr(line);
      }
      s.scan = s.end;
    }
    // No "\n" in what we hold: that many bytes plus the "\n" still to come
    // must fit the limit.
    if (s.end - s.start >= s.max_line) return s.fail_with(s.too_long());
    // Comes after the limit check, so an unterminated last line is held to the limit too.
    if (s.eof) {
      if (s.start == s.end) return std::optional<std::string_view>();
      std::string_view line(s.buf.get() + s.start, s.end - s.start);
      // Consumes the rest, so the following call finds start == end and reports the end of the
      // stream.
      s.start = s.scan = s.end;
      return drop_cr(line);
    }
    if (auto st = s.fill(); !st) return s.fail_with(st.error());
  }
}

// ---- OutputDrain ---------------------------------------------------------

struct OutputDrain::State {
  UniqueFd fd;
  Waker stop;
  // Atomic because the drain thread reads it without taking mu.
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Guards ended, text, truncated and error, which the drain thread writes while callers may read
  // them.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::string text;
  bool truncated = false;
  std::optional<Error> error;

  template <typename Body>
  void start(Body&& body) {
    try {
      thread = std::thread(std::forward<Body>(body));
    } catch (const std::system_error& e) {
      // With no thread to call finish(), wait() would block forever; ending here lets it return
      // and error() tell why.
      finish(Error(ErrorKind::Unavailable, std::string("start drain thread: ") + e.what()));
    }
  }

  void finish(std::optional<Error> err) {
    // Setting ended under the lock keeps a waiter from missing the notification between its check
    // and its sleep.
    std::lock_guard lock(mu);
    ended = true;
    error = std::move(err);
    cv.notify_all();
  }

  // Calls `consume` with each chunk read until the end of the stream, a read
  // error or stop(); gives the read error, if any. The caller calls finish()
  // once it has handed on everything, so wait() never returns early.
  template <typename Consume>
  std::optional<Error> pump(Consume&& consume) {
    auto chunk = std::make_unique_for_overwrite<char[]>(kLineReadChunk);
    for (;;) {
      // Without an eventfd (descriptor limit reached) stop() is noticed by
      // looking every 100 ms instead.
      std::optional<MonoTime> recheck;
      if (!stop.valid()) recheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      auto ready = wait_fd(fd.get(), POLLIN, stop.fd(), recheck);
      if (!ready) return ready.error();
      // Tested before the descriptor's state, so a stop takes effect even when more data is ready.
      if (stopping.load()) return std::nullopt;
      if (*ready != FdReady::Fd) continue;
      ssize_t n = ::read(fd.get(), chunk.get(), kLineReadChunk);
      if (n == 0) return std::nullopt;
      if (n < 0) {
        // Neither is a failure of the stream; the loop goes back to waiting.
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno_error("read", errno);
      }
      consume(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
    }
  }
};

OutputDrain OutputDrain::lines(UniqueFd fd, std::size_t max_line, LineFn on_line) {
  OutputDrain d;
  d.s_ = std::make_shared<State>();
  d.s_->fd = std::move(fd);
  max_line = std::max<std::size_t>(max_line, 1);
  // The thread uses a plain pointer: the State stays at its address when the OutputDrain is moved,
  // and stop() joins the thread before the State is released. A shared pointer held by the thread
  // would keep the State alive from within.
  State* s = d.s_.get();
  s->start([s, max_line, on_line = std::move(on_line)] {
    std::string partial;
    bool dropping = false;  // inside the cut-off rest of an over-long line
    auto err = s->pump([&](std::string_view data) {
      while (!data.empty()) {
        auto nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
        bool complete = nl != std::string_view::npos;
        if (!dropping) {
          // Cannot wrap, since partial never grows past max_line. With a limit of 10 and "abcdefg"
          // held, 3 more bytes fit.
          std::size_t room = max_line - partial.size();
          partial.append(piece.substr(0, room));
          if (piece.size() > room) {
            // Over the limit: hand over the cut line now rather than
            // holding bytes for it. A line that only fills the buffer is
            // held until its end shows, so its "\r" goes as usual.
            if (on_line) on_line(partial);
            partial.clear();
            // If the "\n" was in this same piece the long line is already over, and the next piece
            // starts a new one.
            dropping = !complete;
            continue;
          }
          if (complete) {
            if (on_line) on_line(drop_cr(partial));
            partial.clear();
          }
        } else if (complete) {
          dropping = false;
        }
      }
    });
    // Runs before finish(), so a caller back from wait() knows the last line has been delivered.
    // After a stop the unfinished line is not handed over.
    if (!partial.empty() && on_line && !s->stopping.load()) on_line(drop_cr(partial));
    s->finish(std::move(err));
  });
  return d;
}

OutputDrain OutputDrain::collect(UniqueFd fd, std::size_t max_bytes) {
  OutputDrain d;
  d.s_ = std::make_shared<State>();
  d.s_->fd = std::move(fd);
  State* s = d.s_.get();
  s->start([s, max_bytes] {
    auto err = s->pump([&](std::string_view data) {
      std::lock_guard lock(s->mu);
      // Falls to 0 once the limit is reached; later chunks are still read but add nothing. A
      // stream of exactly max_bytes leaves truncated false.
      std::size_t room = max_bytes - std::min(max_bytes, s->text.size());
      if (data.size() > room) s->truncated = true;
      s->text.append(data.substr(0, room));
    });
    s->finish(std::move(err));
  });
  return d;
}

OutputDrain::~OutputDrain() { stop(); }
OutputDrain::OutputDrain(OutputDrain&&) noexcept = default;

// The old thread must be joined before its State is replaced, because it works through a plain
// pointer to it. The self-check keeps a self-move from stopping a running drain.
OutputDrain& OutputDrain::operator=(OutputDrain&& other) noexcept {
  if (this != &other) {
    stop();
    s_ = std::move(other.s_);
  }
  return *this;
}

void OutputDrain::wait() {
  if (!s_) return;
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->ended; });
}

// Also true when a read error, a failed thread start or stop() ended the drain; error() tells a
// failure from a normal end.
bool OutputDrain::wait_for(std::chrono::milliseconds timeout) {
  if (!s_) return true;
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->ended; });
}

// Can be called again, as the destructor does after an explicit stop. The line callback must not
// call it, since the drain thread would then join itself.
void OutputDrain::stop() {
  if (!s_) return;
  // Set before the wake-up, so the woken thread finds it set.
  s_->stopping.store(true);
  s_->stop.notify();
  if (s_->thread.joinable()) s_->thread.join();
}

// Gives a copy, because the drain thread may append to the original once the lock is released. The
// text stays available after stop().
std::string OutputDrain::text() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->text;
}

bool OutputDrain::truncated() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->truncated;
}

std::optional<Error> OutputDrain::error() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->error;
}

}  // namespace orbana::platform
