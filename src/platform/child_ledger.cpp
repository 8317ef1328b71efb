/*
 * Ties a process group to its leader's start time and boot in a small file, and later kills by
 * that file. note() writes the record and returns an Entry whose destructor unlinks it.
 * kill_leftovers() takes each file through read_small_file() and parse_record(), and passes those
 * of the current boot to kill_group_members(). Both ends get start times from read_proc_stat(), so
 * they compare in the same unit.
 */
#include "platform/child_ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/dirs.h"
#include "platform/pipe.h"

namespace orbana::platform {

namespace {

// The whole of a small /proc or record file; nullopt when unreadable.
std::optional<std::string> read_small_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so a file of exactly 64 KiB is accepted and the buffer passes the
    // limit by at most one read of 1024 bytes.
    if (out.size() > 64 * 1024) return std::nullopt;
  }
  return out;
}

// Empty when the id cannot be read; kill_leftovers() then kills nothing, because it cannot tell
// whether a record is from this boot.
std::string boot_id() {
  auto id = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!id) return {};
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
  return *id;
}

// The whole text must be the number: from_chars stops at the "x" of "12x", so p differs from end
// and the parse fails. A value too large for T fails through ec.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && !text.empty();
}

// The space-separated words of `text`.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

struct Record {
  pid_t pgid = 0;
  unsigned long long start_time = 0;
  std::string boot;
};

// Takes exactly three words: group id, start time, boot id. Ids of 1 and below are refused, so a
// damaged record can never name init's group.
std::optional<Record> parse_record(std::string_view text) {
  const auto w = words(text);
  Record r;
  if (w.size() != 3 || !parse_number(w[0], r.pgid) || r.pgid <= 1 || !parse_number(w[1], r.start_time)) {
    return std::nullopt;
  }
  r.boot = std::string(w[2]);
  return r;
}

// A zombie has already ended, so it is neither signalled nor counted.
bool running(const ProcStat& st) { return st.state != 'Z' && st.state != 'X' && st.state != 'x'; }

// Kills the members of the recorded group; gives how many were signalled.
std::size_t kill_group_members(const Record& r) {
  struct Member {
    pid_t pid;
    unsigned long long start_time;
  };
  // Signals go out only after the whole scan, so meeting a new leader late in the scan still means
  // that nothing has been killed.
  std::vector<Member> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(e->d_name), pid) || pid <= 1 || pid == self) continue;
    auto st = read_proc_stat(pid);
    if (!st || st->pgrp != r.pgid) continue;
    // A new leader holds the id: the group recorded is gone, this is another.
    if (pid == r.pgid && st->start_time != r.start_time) {
      ::closedir(proc);
      return 0;
    }
    // Equal start times are kept because a child can start within the same clock tick as its
    // leader. With a leader at 5000, a member at 5000 qualifies and one at 4999 does not.
    if (st->start_time >= r.start_time && running(*st)) members.push_back({pid, st->start_time});
  }
  ::closedir(proc);

  std::size_t killed = 0;
  for (const auto& m : members) {
    // The pidfd stays bound to one process even if the number is reused, so it must be opened
    // before the second look at /proc. A process that is already gone fails here and is skipped.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, m.pid, 0)));
    if (!pidfd) continue;
    // Checked again through the pinned process: the id may have been
    // reused since the scan.
    auto st = read_proc_stat(m.pid);
    if (!st || st->pgrp != r.pgid || st->start_time != m.start_time) continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) ++killed;
  }
  return killed;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Counting starts after the last ")", so word i is field i + 3: state is w[0], pgrp (field 5) is
  // w[2] and starttime (field 22) is w[19].
  const auto w = words(std::string_view(*text).substr(close + 1));
  // Fields 3 (state) to 22 (starttime) of proc(5).
  if (w.size() < 20 || w[0].size() != 1) return std::nullopt;
  ProcStat st;
  st.state = w[0][0];
  if (!parse_number(w[2], st.pgrp) || !parse_number(w[19], st.start_time)) return std::nullopt;
  return st;
}

ChildLedger::ChildLedger(std::string dir) : dir_(std::move(dir)) {}

ChildLedger::Entry::~Entry() { ::unlink(path_.c_str()); }

Result<std::unique_ptr<ChildLedger::Entry>> ChildLedger::note(pid_t leader) const {
  auto st = read_proc_stat(leader);
  if (!st) return fail(ErrorKind::NotFound, "child " + std::to_string(leader) + " is gone");
  if (auto made = make_dirs(dir_, 0700); !made) return tl::unexpected(made.error());
  // With the start time in the name, two children that get the same id at different times have
  // separate files, such as 4242-5000 and 4242-9100.
  const std::string path = dir_ + "/" + std::to_string(leader) + "-" + std::to_string(st->start_time);
  const std::string text =
      std::to_string(leader) + " " + std::to_string(st->start_time) + " " + boot_id() + "\n";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return tl::unexpected(errno_error("open " + path, errno));
  auto entry = std::make_unique<Entry>(path);  // removes a half-written record too
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it. Returning here destroys
    // `entry`, which unlinks the partial file.
    if (n <= 0) return tl::unexpected(errno_error("write " + path, n < 0 ? errno : EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return entry;
}

ChildLedger::Sweep ChildLedger::kill_leftovers() const {
  Sweep sweep;
  DIR* d = ::opendir(dir_.c_str());
  // A folder that cannot be opened, for instance because no child was ever noted, gives an empty
  // sweep.
  if (d == nullptr) return sweep;
  // Names are collected first so that files are not unlinked while readdir() is still walking the
  // folder.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  const std::string boot = boot_id();
  for (const auto& name : names) {
    const std::string path = dir_ + "/" + name;
    auto text = read_small_file(path);
    auto record = text ? parse_record(*text) : std::nullopt;
    if (record) {
      // Counts every record that parses, including those of another boot for which nothing is
      // killed.
      ++sweep.groups;
      // After a reboot every process of the record is long gone, and ids
      // and start times count afresh.
      if (!boot.empty() && record->boot == boot) sweep.processes += kill_group_members(*record);
    }
    ::unlink(path.c_str());
  }
  return sweep;
}

}  // namespace orbana::platform
