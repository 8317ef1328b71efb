/*
 * Writes whole entries to a file descriptor, one at a time under the sink's lock, and hands out
 * the shared sinks for standard output and error.
 */
#include "log/sink.h"

#include <unistd.h>

#include "log/fs.h"

namespace orbana::log {

FdSink::FdSink(int fd, std::string name, bool owns_fd) : fd_(fd), name_(std::move(name)), owns_fd_(owns_fd) {}

FdSink::~FdSink() {
  // The two standard sinks do not own their descriptors, so those stay open; a negative descriptor
  // is skipped.
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

Status FdSink::write(std::string_view entry) {
  std::lock_guard lock(mu_);
  std::size_t written = 0;
  return detail::write_fully(fd_, entry, name_, written);
}

std::shared_ptr<Sink> stdout_sink() {
  // A function-local static is initialised once even with concurrent callers, so they all share
  // one lock.
  static const auto sink = std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout");
  return sink;
}

std::shared_ptr<Sink> stderr_sink() {
  static const auto sink = std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr");
  return sink;
}

}  // namespace orbana::log
