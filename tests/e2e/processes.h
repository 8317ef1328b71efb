#pragma once
// The processes of this machine, as the road tests that follow an agent's
// CLI and its children see them.

#include <dirent.h>
#include <sys/types.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orbana::e2e {

// The processes of this machine that have not ended, with their parent and
// process group, read from /proc/<pid>/stat.
struct Proc {
  pid_t pid = 0, parent = 0, group = 0;
};
inline std::vector<Proc> live_processes() {
  std::vector<Proc> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 1) continue;
    std::ifstream f("/proc/" + std::string(name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = '?';
    Proc p{pid, 0, 0};
    rest >> state >> p.parent >> p.group;
    if (state != 'Z' && state != 'X') out.push_back(p);
  }
  ::closedir(proc);
  return out;
}

}  // namespace orbana::e2e
