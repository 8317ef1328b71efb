#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orbana::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close() reports EINTR;
    // retrying could close a descriptor another thread just opened.
    ::close(fd_);
  }
  fd_ = fd;
}

Error errno_error(std::string_view step, int err) {
  ErrorKind kind = ErrorKind::Internal;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::NotFound;
      break;
    case EPIPE:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ENOMEM:
      kind = ErrorKind::Unavailable;
      break;
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EINVAL:
      kind = ErrorKind::Invalid;
      break;
    default:
      break;
  }
  std::string msg(step);
  msg += ": ";
  msg += std::strerror(err);
  return Error(kind, std::move(msg));
}

namespace {

// Moves `fd` to 3 or above (keeping close-on-exec) if it landed on a standard
// stream number because the server runs with one of them closed.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return tl::unexpected(errno_error("fcntl", errno));
  return UniqueFd(moved);
}

}  // namespace

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno_error("pipe", errno));
  UniqueFd r(fds[0]), w(fds[1]);
  auto rr = above_stdio(std::move(r));
  if (!rr) return tl::unexpected(rr.error());
  auto ww = above_stdio(std::move(w));
  if (!ww) return tl::unexpected(ww.error());
  return PipeEnds{std::move(*rr), std::move(*ww)};
}

Waker::Waker() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) fd_ = std::make_shared<UniqueFd>(fd);
}

void Waker::notify() const {
  if (!valid()) return;
  uint64_t one = 1;
  // A full counter (never reached: we never read it) would only mean it is
  // already readable, which is all a notification needs.
  [[maybe_unused]] auto n = ::write(fd_->get(), &one, sizeof one);
}

Result<FdReady> wait_fd(int fd, short events, int wake_fd, std::optional<MonoTime> deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  nfds_t count = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) {
        timeout_ms = 0;
      } else {
        // Round up so we never wake just before the deadline and spin.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout_ms = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
      }
    }
    int n = ::poll(fds, count, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_error("poll", errno));
    }
    if (count == 2 && fds[1].revents != 0) return FdReady::Woken;
    if (fds[0].revents != 0) return FdReady::Fd;
    if (n == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) return FdReady::Timeout;
  }
}

ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  // A SIGPIPE that was already pending belongs to someone else: leave it.
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

PipeWriter::PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {
  // Non-blocking on our side only (the child's end is a separate open file
  // description), so a write to a child that stops reading can be woken.
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

PipeWriter::~PipeWriter() { ignore_error(close(), "a destructor has nobody to tell, and closing twice is harmless"); }

Status PipeWriter::write_all(std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (closed_.load() || !fd_) return fail(ErrorKind::Unavailable, "write: file already closed");
  while (!data.empty()) {
    ssize_t n = write_no_sigpipe(fd_.get(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return tl::unexpected(errno_error("write", errno));
    // Without an eventfd (descriptor limit reached) close() is noticed by
    // looking every 100 ms instead.
    std::optional<MonoTime> recheck;
    if (!closing_.valid()) recheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    auto ready = wait_fd(fd_.get(), POLLOUT, closing_.fd(), recheck);
    if (!ready) return tl::unexpected(ready.error());
    if (closed_.load()) return fail(ErrorKind::Unavailable, "write: file already closed");
  }
  return {};
}

Status PipeWriter::close() {
  if (closed_.exchange(true)) return fail(ErrorKind::Unavailable, "close: file already closed");
  closing_.notify();
  // A write in progress sees the wake-up and leaves; only then is the fd
  // closed, so it can never write into a reused descriptor number.
  std::lock_guard lock(write_mu_);
  int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return tl::unexpected(errno_error("close", errno));
  return {};
}

UniqueFd PipeWriter::take() {
  if (closed_.exchange(true)) return UniqueFd();
  closing_.notify();
  std::lock_guard lock(write_mu_);
  return std::move(fd_);
}

}  // namespace orbana::platform
