#pragma once
// For the HTTP benchmarks: runs wrk (Debian package "wrk") and reads its
// figures. Header-only; each benchmark is its own small program.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orbana::bench {

struct WrkResult {
  double requests_per_sec = 0;
  std::string p50, p99;
  std::string errors;  // non-2xx and socket errors as wrk reports them
};

// The word after `label` (spaces skipped), or "".
inline std::string wrk_field(const std::string& text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return "";
  const auto start = text.find_first_not_of(" \t", at + label.size());
  if (start == std::string::npos) return "";
  const auto end = text.find_first_of(" \t\n", start);
  return text.substr(start, end - start);
}

// Runs `wrk <args>` with its report in `out`; exits when wrk cannot start.
inline WrkResult run_wrk(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<char*> argv{const_cast<char*>("wrk")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "wrk", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start wrk (install the Debian package \"wrk\")\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();

  WrkResult r;
  const std::string rps = wrk_field(text, "Requests/sec:");
  r.requests_per_sec = rps.empty() ? 0 : std::strtod(rps.c_str(), nullptr);
  r.p50 = wrk_field(text, "\n     50%");
  r.p99 = wrk_field(text, "\n     99%");
  if (auto n = wrk_field(text, "Non-2xx or 3xx responses:"); !n.empty()) r.errors += "non-2xx " + n;
  if (const auto at = text.find("Socket errors:"); at != std::string::npos) {
    r.errors += " socket " + text.substr(at + 15, text.find('\n', at) - at - 15);
  }
  if (r.requests_per_sec == 0) std::fprintf(stderr, "wrk said:\n%s\n", text.c_str());
  return r;
}

}  // namespace orbana::bench
