// The memory the built server holds for messages that wait for their
// thread's turn. The server (a fresh migrated SQLite file in a temp folder)
// runs the fake Claude CLI in its "hang" mode, so the first message of each
// of `threads` threads starts a run that never ends; then `posts` messages
// of `megabytes` each are posted to those threads in turn, from four
// clients at once, and every one of them waits (or is refused with 429 once
// its thread holds 20 messages or 16 MiB).
//
//   bench_waiting_memory [posts=200] [megabytes=1] [threads=13] [server]
//
// `server` is another build of orbana-server to measure, for a figure
// before a change. The baseline is the same server idle, its runs going,
// before the posts: printed are its resident set then, the resident set
// once every post was answered (and again a few seconds later) and the
// peak (VmHWM, reset through clear_refs before the posts), each above the
// idle figure, beside the megabytes that wait; their ratio is the copies
// of the waiting texts the server still holds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "common/proc_status.h"
#include "http/client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using namespace std::chrono_literals;

using bench::slurp;
using bench::status_kib;

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The built server on a fresh SQLite file; stopped with SIGTERM.
class Server {
 public:
  Server(const fs::path& dir, const std::string& program) {
    fs::create_directories(dir / "data" / "sqlite");
    const std::string db = (dir / "data" / "sqlite" / "orbana.db").string();
    ::waitpid(spawn({MIGRATE_BIN, "up", "--db", db, "--dir", std::string(ORBANA_SOURCE_DIR) + "/sql-change/v1.0.0/sqlite"},
                    dir / "migrate.out"),
              nullptr, 0);
    std::ofstream(dir / "config.yaml") << "server:\n  port: 0\n  mode: release\ndata:\n  base_path: "
                                       << (dir / "data").string() << "\ndatabase:\n  type: sqlite\n  path: " << db
                                       << "\nredis:\n  addr: 127.0.0.1:1\nagent_assets:\n  base_path: "
                                       << (dir / "data" / "agent-assets").string()
                                       << "\nagent_config:\n  data_dir: " << (dir / "data" / "agent-configs").string()
                                       << "\nreporter:\n  enabled: false\nlogging:\n  level: info\n";
    pid_ = spawn({program, "-config", (dir / "config.yaml").string()}, dir / "stdout");
    const std::regex listening(R"(Starting server[^\n]*"port": (\d+))");
    for (int i = 0; i < 6000 && port_ == 0 && pid_ > 0; ++i) {
      std::smatch m;
      const std::string out = slurp(dir / "stdout");
      if (std::regex_search(out, m, listening)) port_ = std::stoi(m[1]);
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  long rss_mib() const { return status_kib(pid_, "VmRSS:") / 1024; }
  long peak_mib() const { return status_kib(pid_, "VmHWM:") / 1024; }
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

  // The answer's status, and its body as JSON when it is one.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json()) const {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
    req.headers.add("Content-Type", "application/json");
    if (!body.is_null()) req.body = dump_json(body);
    req.timeout = 120s;
    auto r = http::fetch(req);
    if (!r) return {0, Json(r.error().message())};
    return {r->status, r->body.empty() ? Json() : Json::parse(r->body, nullptr, false)};
  }
  Json api(const std::string& method, const std::string& path, const Json& body = Json()) const {
    auto [status, out] = call(method, path, body);
    if (status / 100 == 2) return out;
    std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), path.c_str(), status, dump_json(out).c_str());
    return Json();
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int run(const fs::path& dir, const std::string& program, int posts, std::size_t bytes, int threads) {
  ::setenv("FAKE_CLI_MODE", "hang", 1);
  Server s(dir, program);
  if (s.port() == 0) {
    std::fprintf(stderr, "the server did not start:\n%s\n", slurp(dir / "stdout").c_str());
    return 1;
  }
  const std::string base =
      s.api("POST", "/base-agents", Json{{"name", "fake"}, {"type", "claude_code"}, {"cliPath", FAKE_CLAUDE_BIN}})
          .value("id", "");
  s.api("PUT", "/base-agents/" + base + "/default");
  Json roles = Json::array();
  for (const auto& role : s.api("GET", "/agents")) roles.push_back(role["id"]);
  s.api("POST", "/agents/batch-update-base-agent", Json{{"agentIds", roles}, {"baseAgentId", base}});
  fs::create_directories(dir / "project");
  const std::string project =
      s.api("POST", "/projects", Json{{"name", "bench"}, {"localPath", (dir / "project").string()}}).value("id", "");
  std::vector<std::string> ids;
  for (int i = 0; i < threads; ++i) {
    const std::string t =
        s.api("POST", "/threads/project/" + project, Json{{"name", "t" + std::to_string(i)}}).value("id", "");
    s.api("POST", "/messages/thread/" + t, Json{{"content", "hold the thread"}});
    ids.push_back(t);
  }
  const bool busy = wait_until(
      [&] {
        const Json running = s.api("GET", "/invocations/running");
        return running.is_object() && running["instances"].size() == static_cast<std::size_t>(threads);
      },
      120s);
  if (!busy) {
    std::fprintf(stderr, "the threads' runs did not all start\n");
    return 1;
  }

  std::this_thread::sleep_for(1s);
  const long idle = s.rss_mib();
  s.reset_peak();
  const std::string text(bytes, 'w');
  std::atomic<int> next{0}, waiting{0}, refused{0}, other{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = next++; i < posts; i = next++) {
        auto [status, out] = s.call("POST", "/messages/thread/" + ids[i % threads], Json{{"content", text}});
        if (status == 201 && out.is_object() && out.contains("waiting")) {
          ++waiting;
        } else if (status == 429) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = s.rss_mib() - idle;
  const long peak = s.peak_mib() - idle;
  std::this_thread::sleep_for(5s);
  const long settled = s.rss_mib() - idle;
  const double held = waiting * static_cast<double>(bytes) / (1 << 20);

  std::printf("%d posts of %.2f MiB to %d busy threads through %s\n", posts,
              static_cast<double>(bytes) / (1 << 20), threads, program.c_str());
  std::printf("  answered in %.2f s: %d wait (%.0f MiB waiting), %d refused (429), %d otherwise\n", seconds,
              waiting.load(), held, refused.load(), other.load());
  std::printf("  idle %ld MiB (the baseline)\n", idle);
  std::printf("  after the posts  +%4ld MiB  (%.2f x idle, %.3f copies of what waits)\n", after,
              static_cast<double>(after) / static_cast<double>(idle), held > 0 ? after / held : 0.0);
  std::printf("  5 s later       +%4ld MiB  (%.2f x idle, %.3f copies of what waits)\n", settled,
              static_cast<double>(settled) / static_cast<double>(idle), held > 0 ? settled / held : 0.0);
  std::printf("  peak            +%4ld MiB  (%.2f x idle, %.3f copies of what waits)\n", peak,
              static_cast<double>(peak) / static_cast<double>(idle), held > 0 ? peak / held : 0.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 200;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 1;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 13;
  const std::string server = argc > 4 ? argv[4] : SERVER_BIN;
  if (posts <= 0 || megabytes <= 0 || threads <= 0) {
    std::fprintf(stderr, "usage: %s [posts] [megabytes] [threads] [server]\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench-waiting-memory-" + std::to_string(::getpid()));
  const int rc = run(dir, server, posts, static_cast<std::size_t>(megabytes * (1 << 20)), threads);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
