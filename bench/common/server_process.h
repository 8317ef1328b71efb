#pragma once
// The built server as a child process, for the benchmarks that measure it
// from outside: a fresh SQLite store migrated by the built migrate tool, a
// configuration of its own, its output in a file, and its memory figures
// from /proc. Header-only: bench folders include it by path.
//
//   bench::ServerProcess s(dir, SERVER_BIN, {MIGRATE_BIN, ORBANA_SOURCE_DIR});
//   if (s.port() == 0) ...;  // it did not start: s.output() says why
//   s.reset_peak();
//   ...load...
//   const long peak = s.peak_mib() - idle;

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_status.h"

namespace orbana::bench {

// Writes `dir`/config.yaml: the server listens on an ephemeral loopback
// port, keeps its data under `data`, its store in the SQLite file `db`,
// reaches no Redis (a closed port) and sends no reports. Its path.
inline std::filesystem::path write_server_config(const std::filesystem::path& dir, const std::filesystem::path& data,
                                                 const std::string& db) {
  const std::filesystem::path config = dir / "config.yaml";
  std::ofstream(config) << "server:\n  port: 0\n  mode: release\ndata:\n  base_path: " << data.string()
                        << "\ndatabase:\n  type: sqlite\n  path: " << db
                        << "\nredis:\n  addr: 127.0.0.1:1\nagent_assets:\n  base_path: "
                        << (data / "agent-assets").string()
                        << "\nagent_config:\n  data_dir: " << (data / "agent-configs").string()
                        << "\nreporter:\n  enabled: false\nlogging:\n  level: info\n";
  return config;
}

// Starts `argv` with standard output and error in the file `out`; its pid,
// or -1.
inline pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), ::environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class ServerProcess {
 public:
  struct Tools {
    std::string migrate_bin;
    std::filesystem::path source_dir;  // the checkout, for its migrations
  };

  // Migrates a fresh store under `dir`, writes the configuration, starts
  // `program` (the environment is this process's) and waits up to
  // `start_limit` for the port it logs.
  ServerProcess(const std::filesystem::path& dir, const std::string& program, const Tools& tools,
                std::chrono::seconds start_limit = std::chrono::seconds(120))
      : dir_(dir) {
    std::filesystem::create_directories(data() / "sqlite");
    const std::string db = (data() / "sqlite" / "orbana.db").string();
    const pid_t migrate =
        spawn_logged({tools.migrate_bin, "up", "--db", db, "--dir", (tools.source_dir / "sql-change/v1.0.0/sqlite").string()},
                     dir / "migrate.out");
    if (migrate > 0) ::waitpid(migrate, nullptr, 0);
    const auto config = write_server_config(dir, data(), db);
    pid_ = spawn_logged({program, "-config", config.string()}, dir / "stdout");
    const std::regex listening(R"(Starting server[^\n]*"port": (\d+))");
    const auto until = std::chrono::steady_clock::now() + start_limit;
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string out = output();
      if (std::regex_search(out, m, listening)) {
        port_ = std::stoi(m[1]);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // 0 when it did not start in time.
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path data() const { return dir_ / "data"; }
  // What it wrote to standard output and error so far.
  std::string output() const { return slurp(dir_ / "stdout"); }

  long rss_mib() const { return status_kib(pid_, "VmRSS:") / 1024; }
  long peak_mib() const { return status_kib(pid_, "VmHWM:") / 1024; }
  // Resets the peak (VmHWM) to the resident set now.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orbana::bench
