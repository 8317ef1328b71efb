#include "platform/child_reaper.h"

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>

namespace orbana::platform {
namespace {

// Waits for the exit that `pidfd` reports, then reaps `pid`; returns
// without reaping when `stop_fd` becomes readable first.
void reap_on_exit(pid_t pid, int pidfd, int stop_fd) {
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return;
  }
  if (fds[0].revents == 0) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildReaper::~ChildReaper() { stop_.notify(); }

void ChildReaper::adopt(pid_t pid, UniqueFd pidfd) {
  if (!stop_.valid()) return;
  // A std::function must be copyable; the descriptor is shared with it.
  auto fd = std::make_shared<UniqueFd>(std::move(pidfd));
  threads_.start([pid, fd, stop = stop_] { reap_on_exit(pid, fd->get(), stop.fd()); });
}

}  // namespace orbana::platform
