/*
 * Finds and ends processes by comparing their /proc exe links with a resolved folder and an exact
 * image name. Both public functions resolve the folder first and then share one walk over /proc.
 * The search collects PIDs, while the kill path turns each match into a pidfd and from then on
 * signals and waits only through that descriptor. Processes that start after the walk are not
 * noticed.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace orbana::installer::platform {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// A stat file that can't be opened or read counts as a zombie, since the process has normally
// vanished since it was listed.
bool is_zombie(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view s(buf, static_cast<std::size_t>(n));
  // The command name in parentheses may hold anything; the state follows the last ')'.
  const auto close = s.rfind(')');
  // For "7 (x) y) Z 1" the last ')' is the one after y, and the state letter Z stands two
  // characters further on.
  return close == std::string_view::npos || close + 2 >= s.size() || s[close + 2] == 'Z' || s[close + 2] == 'X';
}

// What a search looks for: an image name inside a resolved folder, given
// with its trailing slash so that /opt/orbana never takes in /opt/orbana2.
struct Wanted {
  // Only a view, so the caller's string must outlive the search.
  std::string_view image;
  std::string folder;
};

std::optional<Wanted> wanted(std::string_view image, const std::string& folder) {
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string resolved(real);
  std::free(real);
  // The root folder "/" already ends in a slash and must not get a second, or no path would match
  // it.
  if (resolved.back() != '/') resolved += '/';
  return Wanted{image, std::move(resolved)};
}

bool program_matches(pid_t pid, const Wanted& w) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof target);
  // readlink neither terminates nor reports a cut result, so a completely filled buffer may hold a
  // truncated path and is rejected.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return false;
  std::string_view link(target, static_cast<std::size_t>(n));
  if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted) {
    link.remove_suffix(kDeleted.size());
  }
  const auto slash = link.rfind('/');
  if (slash == std::string_view::npos || link.substr(slash + 1) != w.image) return false;
  return link.substr(0, slash + 1).starts_with(w.folder);
}

int pidfd_open_(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Runs `fn(pid)` for each process that `w` describes.
template <class Fn>
Result<void, int> scan(const Wanted& w, Fn fn) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return tl::unexpected(errno);
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not PIDs, such as "self" and "meminfo", where the parse stops before
    // the end of the name.
    if (*end != '\0' || v <= 0) continue;
    const auto pid = static_cast<pid_t>(v);
    if (pid == self || !program_matches(pid, w) || is_zombie(pid)) continue;
    fn(pid);
  }
  ::closedir(dir);
  return {};
}

// A pidfd becomes readable when its process exits, even before the parent reaps it. Zero from poll
// means the time ran out; a timeout of -1 waits without limit.
bool exited(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

}  // namespace

Result<std::vector<pid_t>, int> find_processes(std::string_view image, const std::string& folder) {
  std::vector<pid_t> out;
  const auto w = wanted(image, folder);
  if (!w) return out;
  auto r = scan(*w, [&](pid_t pid) { out.push_back(pid); });
  if (!r) return tl::unexpected(r.error());
  return out;
}

Result<void, int> kill_processes(std::string_view image, const std::string& folder,
                                       std::chrono::milliseconds grace) {
  const auto w = wanted(image, folder);
  if (!w) return {};
  std::vector<int> fds;
  auto r = scan(*w, [&](pid_t pid) {
    // Opened before the program is checked again, so the pidfd and the
    // program describe the same process.
    const int fd = pidfd_open_(pid);
    if (fd < 0) return;
    if (!program_matches(pid, *w)) {
      ::close(fd);
      return;
    }
    fds.push_back(fd);
  });
  if (!r) return r;
  // All are signalled before any is waited for, so they shut down side by side.
  for (int fd : fds) ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
  // One deadline serves all of them: with 500 ms of grace, if the first takes 300 ms, the second
  // has 200 ms left.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (int fd : fds) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero because poll takes a negative timeout as "wait forever", which would stall
    // on a process that ignores SIGTERM.
    if (!exited(fd, static_cast<int>(std::max<long long>(0, left.count())))) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      exited(fd, -1);
    }
    ::close(fd);
  }
  return {};
}

}  // namespace orbana::installer::platform
