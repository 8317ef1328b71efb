/*
 * Finding a port's owners takes two steps: the kernel's TCP tables give the inodes of the sockets
 * with that local port, then the descriptor links of the other processes are matched against those
 * inodes. The netstat parser works on text alone and shares only the field splitter with that
 * search. Killing is separate again: it takes a PID, does not look at ports, and signals either a
 * whole process group or the one process.
 */
#include "platform/port_owners.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/pipe.h"

namespace orbana::platform {
namespace {

// The views point into the line, so its text must outlive them. "\r" counts as a blank, which
// keeps the last field, a PID in netstat output, free of it when lines end in "\r\n".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Socket inodes whose local port is `port`, from one /proc/net/tcp* table:
// "sl local_address rem_address st ... uid timeout inode", addresses as
// "HEXADDR:HEXPORT".
void socket_inodes(const char* table, int port, std::set<unsigned long>& out) {
  // A table that cannot be opened adds nothing and is no error, so the other table still counts.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    const auto f = fields(line);
    // The inode is the tenth field, so this check covers both f[1] and f[9] below.
    if (f.size() < 10) continue;
    const std::string_view local = f[1];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned value = 0;
    const auto port_text = local.substr(colon + 1);
    // The port is written in hexadecimal: "0100007F:1F90" matches port 8080.
    if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), value, 16).ec != std::errc() ||
        static_cast<int>(value) != port) {
      continue;
    }
    unsigned long inode = 0;
    // Inode 0 belongs to entries with no socket file behind them, such as those in TIME_WAIT, so
    // no descriptor could match it.
    if (std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode).ec == std::errc() && inode != 0) {
      out.insert(inode);
    }
  }
}

bool holds_any(pid_t pid, const std::set<unsigned long>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process that has ended, or whose descriptors may not be read, counts as holding nothing.
  if (!d) return false;
  bool found = false;
  char target[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = dir + "/" + e->d_name;
    // readlink() writes no terminating zero, so the view below is built from the returned length.
    // The buffer easily holds a socket link, even with a 20-digit inode.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (t.substr(0, 8) != "socket:[" || t.back() != ']') continue;
    unsigned long inode = 0;
    // "socket:[12345]" has 14 characters: 8 before the number and 1 after it, which leaves 14 - 9
    // = 5 digits.
    const auto num = t.substr(8, t.size() - 9);
    if (std::from_chars(num.data(), num.data() + num.size(), inode).ec == std::errc() && inodes.count(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

Result<std::vector<pid_t>> port_owners(int port) {
  std::set<unsigned long> inodes;
  socket_inodes("/proc/net/tcp", port, inodes);
  socket_inodes("/proc/net/tcp6", port, inodes);
  std::vector<pid_t> owners;
  if (!inodes.empty()) {
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return tl::unexpected(errno_error("open /proc", errno));
    while (const dirent* e = ::readdir(proc)) {
      pid_t pid = 0;
      const std::string_view name(e->d_name);
      // Entries such as "self" or "net" do not begin with a number and are passed over.
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
      if (pid == self) continue;
      if (holds_any(pid, inodes)) owners.push_back(pid);
    }
    ::closedir(proc);
  }
  // Also reached when matching sockets exist but their holders could not be read, or the only
  // holder is this process.
  if (owners.empty()) return fail(ErrorKind::NotFound, "no process holds port " + std::to_string(port));
  std::sort(owners.begin(), owners.end());
  return owners;
}

std::vector<std::string> parse_netstat_owners(std::string_view netstat_output, int port, std::string_view self_pid) {
  const std::string suffix = ":" + std::to_string(port);
  std::vector<std::string> out;
  std::size_t start = 0;
  // A last line without a newline is still read: its end is set to the text's size, and the next
  // start then lies one past it and ends the loop.
  while (start <= netstat_output.size()) {
    std::size_t end = netstat_output.find('\n', start);
    if (end == std::string_view::npos) end = netstat_output.size();
    const auto f = fields(netstat_output.substr(start, end - start));
    start = end + 1;
    if (f.size() < 5) continue;
    const std::string_view local = f[1];
    if (local.size() < suffix.size() || local.substr(local.size() - suffix.size()) != suffix) continue;
    const std::string_view pid = f.back();
    if (pid == "0" || pid == self_pid) continue;
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.emplace_back(pid);
  }
  return out;
}

Status kill_pid_tree(pid_t pid) {
  const std::string gone = "ERROR: The process \"" + std::to_string(pid) + "\" not found.";
  if (pid <= 0) return fail(ErrorKind::NotFound, gone);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail(errno == ESRCH ? ErrorKind::NotFound : ErrorKind::Unavailable, gone);
  // Owns the descriptor from here, so it is closed on each return below. Opened before the group
  // lookup, it stays tied to this process even if the PID is later given to another.
  UniqueFd pidfd(fd);
  // A group is signalled by its id; a group whose leader is alive (or not
  // yet reaped) cannot have had its id reused.
  const bool leads_group = ::getpgid(pid) == pid;
  int rc = 0;
  if (leads_group) {
    // A negative PID addresses the whole group, whose id equals its leader's PID. If getpgid()
    // failed with -1, the other branch is taken and the pidfd call reports the outcome.
    rc = ::kill(-pid, SIGKILL);
  } else {
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0));
  }
  if (rc != 0) return tl::unexpected(errno_error("kill " + std::to_string(pid), errno));
  return {};
}

}  // namespace orbana::platform
