#pragma once
// Reading a child's output: a line reader with a hard line limit for the
// stream we parse, and a background drain for the stream we only collect,
// so the child never stalls on a pipe nobody empties.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/pipe.h"

namespace orbana::platform {

// Splits a stream into lines at "\n"; a "\r" right before the "\n" (or at
// the very end of the stream) is dropped, and a last line without "\n" is
// still a line.
//
// `max_line` bounds a line counted with its "\n" (a last line without one
// counts as if it had it), so a buffer of `max_line` bytes holds any line
// accepted. A longer line fails with an error for which is_line_too_long()
// holds; the reader stays failed and the caller is expected to stop the
// child, whose output is no longer being read.
//
// With a context, a read waiting for data ends with the context's error as
// soon as the context is done. One reader is used by one thread at a time.
class LineReader {
 public:
  LineReader(UniqueFd fd, std::size_t max_line, ContextPtr ctx = nullptr);
  ~LineReader();
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;

  // The next line, or nullopt at the end of the stream. The view stays valid
  // until the next call.
  Result<std::optional<std::string_view>> next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

bool is_line_too_long(const Error& e);
// The error of a line longer than `max_line` bytes, for which
// is_line_too_long() holds.
Error line_too_long(std::size_t max_line);

// Reads a stream to its end on a thread of its own. Lines mode hands each
// line to a callback (on the drain thread, in order; a line over `max_line`
// bytes is cut to its first `max_line` bytes and the rest of it dropped).
// Collect mode keeps the first `max_bytes` and reads and drops the rest.
// Either way the writer is never left blocked on a full pipe.
//
// Destroying the drain stops it (data not yet read is dropped) and joins
// its thread, so it never blocks on a stream kept open by a descendant.
class OutputDrain {
 public:
  using LineFn = std::function<void(std::string_view line)>;

  static OutputDrain lines(UniqueFd fd, std::size_t max_line, LineFn on_line);
  static OutputDrain collect(UniqueFd fd, std::size_t max_bytes);

  OutputDrain() = default;
  ~OutputDrain();
  OutputDrain(OutputDrain&&) noexcept;
  OutputDrain& operator=(OutputDrain&&) noexcept;

  // Waits for the end of the stream (or a read error, or stop()).
  void wait();
  // True when the stream ended within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);
  // Stops reading now and joins the thread.
  void stop();

  // The bytes kept so far in collect mode; safe while the drain runs.
  std::string text() const;
  // Whether collect mode dropped bytes past its limit.
  bool truncated() const;
  // A read error that ended the drain early, if any.
  std::optional<Error> error() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace orbana::platform
