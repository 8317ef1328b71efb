#pragma once
// Reading a process's figures from /proc, for the benchmarks that measure
// the built server from outside. Header-only: bench folders include it by
// path.

#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orbana::bench {

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The kilobytes of a "Key:   123 kB" line of /proc/<pid>/status (`key`
// with its colon); -1 without one.
inline long status_kib(pid_t pid, const char* key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

}  // namespace orbana::bench
