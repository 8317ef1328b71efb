#pragma once
// File descriptor ownership and the pipe plumbing between the server and its
// child processes: an owning fd, a wake-up fd that poll() can watch beside
// the real one, and a writer that a child which stops reading cannot hang.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orbana::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "step: <strerror(err)>" with a kind that fits the errno value.
Error errno_error(std::string_view step, int err);

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec and numbered 3 or above, so that neither another
// child nor the standard-stream set-up of our own child can pick them up by
// accident.
Result<PipeEnds> make_pipe();

// A one-shot flag that poll() can watch: once notified it stays readable.
// Copies share the flag; notify() is safe from any thread.
class Waker {
 public:
  Waker();
  bool valid() const { return fd_ && *fd_; }
  int fd() const { return fd_ ? fd_->get() : -1; }
  void notify() const;

 private:
  std::shared_ptr<UniqueFd> fd_;
};

using MonoTime = std::chrono::steady_clock::time_point;

enum class FdReady { Fd, Woken, Timeout };

// Waits until `fd` reports one of `events` (hang-up and error count as
// ready), `wake_fd` (if >= 0) becomes readable, or `deadline` passes.
// Signals that interrupt the wait do not end it early.
Result<FdReady> wait_fd(int fd, short events, int wake_fd, std::optional<MonoTime> deadline);

// write(2) that reports EPIPE instead of raising SIGPIPE, whatever the
// process's SIGPIPE disposition is: the signal is blocked in the calling
// thread for the call and a SIGPIPE it caused is consumed.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size);

// The write end of a child's standard input. write_all() calls from any
// number of threads are serialised, so each message reaches the child whole.
// close() may be called from any thread at any time: a write blocked on a
// full pipe wakes and fails, and the fd is closed once no write uses it.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  Status write_all(std::string_view data);
  Status close();
  // Hands the descriptor (non-blocking) to a caller that writes on its own;
  // this writer then acts as closed. Empty when it already was.
  UniqueFd take();

 private:
  std::mutex write_mu_;  // held by the one write in progress, and by close
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
  Waker closing_;
};

}  // namespace orbana::platform
