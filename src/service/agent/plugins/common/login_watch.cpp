/*
 * Reports whether watched files, or the files they link to, may have changed since the last time
 * it was asked. The constructor puts inotify watches on the folders that hold them, and changed()
 * drains the queued events and matches them by folder and name. Without inotify, changed()
 * compares fresh stat results with the ones kept from the previous call. Either way asking
 * consumes the answer, so one change is reported once.
 */
#include "service/agent/plugins/common/login_watch.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace orbana::agent::cli {

namespace {

constexpr std::uint32_t kWritten = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;

// "/a" gives "/" and "a"; a bare "a" gives "." and "a".
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Where the link at `path` points, as an absolute path; empty when it is
// no link.
std::string link_target(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<std::size_t>(n));
  // A relative target counts from the link's own folder: "/h/x" linking to "../s/x" gives
  // "/h/../s/x".
  if (!target.starts_with('/')) target = folder_and_name(path).first + "/" + target;
  return target;
}

}  // namespace

LoginWatch::LoginWatch(const std::vector<std::string>& files) : files_(files) {
  // Non-blocking, so the read loop in changed() ends once the queue is empty.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    seen_ = looks();
    return;
  }
  for (const auto& f : files_) {
    watch(f);
    // A write through a link raises its event in the target's folder, not the link's.
    if (const std::string target = link_target(f); !target.empty()) watch(target);
  }
}

LoginWatch::~LoginWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void LoginWatch::watch(const std::string& path) {
  auto [folder, name] = folder_and_name(path);
  // Adding the same folder again returns the same descriptor, so entries may share one and the
  // name tells them apart.
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWritten | IN_ONLYDIR);
  if (wd < 0) return;  // no such folder: no login can be read from it
  watched_.push_back({wd, std::move(name)});
}

bool LoginWatch::changed() {
  if (fd_ < 0) {
    auto now = looks();
    if (now == seen_) return false;
    seen_ = std::move(now);
    return true;
  }
  bool hit = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // The name is padded with NULs up to len, so it is read as a C string.
      const std::string_view name = e->len > 0 ? std::string_view(e->name) : std::string_view();
      // A lost event may have been ours.
      if ((e->mask & IN_Q_OVERFLOW) != 0) hit = true;
      hit = hit || std::any_of(watched_.begin(), watched_.end(),
                               [&](const Watched& w) { return w.wd == e->wd && w.name == name; });
      // Events vary in length: "auth.json" is padded to 16 bytes, making a step of 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return hit;
}

LoginWatch::Seen LoginWatch::look(const std::string& path, bool follow) {
  struct stat st {};
  Seen s{.path = path};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return s;
  s.here = true;
  s.inode = st.st_ino;
  // Nanoseconds tell apart two writes of equal size within one second.
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  return s;
}

std::vector<LoginWatch::Seen> LoginWatch::looks() const {
  std::vector<Seen> out;
  for (const auto& f : files_) {
    // The link itself shows being repointed; the followed look shows its target being written.
    out.push_back(look(f, false));
    out.push_back(look(f, true));
  }
  return out;
}

}  // namespace orbana::agent::cli
