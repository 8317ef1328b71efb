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

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "common/api_server.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using namespace std::chrono_literals;

using bench::wait_until;

int run(const fs::path& dir, const std::string& program, int posts, std::size_t bytes, int threads) {
  ::setenv("FAKE_CLI_MODE", "hang", 1);
  bench::ApiServer s(dir, program, {MIGRATE_BIN, ORBANA_SOURCE_DIR});
  if (s.port() == 0) {
    std::fprintf(stderr, "the server did not start:\n%s\n", s.output().c_str());
    return 1;
  }
  const std::string project = s.fake_team_project(FAKE_CLAUDE_BIN, dir / "project");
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
