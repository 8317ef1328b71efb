// The memory the built server holds for messages that wait for their
// thread's turn, and what it takes when they take their turns. The server
// (a fresh migrated SQLite file in a temp folder) runs the fake Claude CLI
// in its "reply" mode held at a gate file, so the first message of each of
// `threads` threads starts a run that does not end until the gate opens;
// then `posts` messages of `megabytes` each are posted to those threads in
// turn, from `clients` clients at once, and every one of them waits (or is
// refused with 429 once its thread holds 20 messages or 16 MiB).
//
//   bench_waiting_memory [posts=200] [megabytes=1] [threads=13] [server|-] [clients=4]
//
// `server` is another build of orbana-server to measure, for a figure
// before a change ("-": this build's). The baseline is the same server
// idle, its runs going, before the posts: printed are the answers by
// status, its resident set then, the resident set once every post was
// answered (and again a few seconds later) and the peak (VmHWM, reset
// through clear_refs before the posts), each above the idle figure, beside
// the megabytes that wait; their ratio is the copies of the waiting texts
// the server still holds. Then the gate opens and every waiting message
// takes its turn, one after another in each thread: printed are the peak
// while they do, the resident set after, and the largest prompt a run was
// given beside the message it answered.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "common/api_server.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using namespace std::chrono_literals;

using bench::wait_until;

int run(const fs::path& dir, const std::string& program, int posts, std::size_t bytes, int threads, int clients) {
  ::setenv("FAKE_CLI_MODE", "reply", 1);
  ::setenv("FAKE_CLI_REPLY_BYTES", "64", 1);
  const fs::path gate = dir / "cli.gate";
  ::setenv("FAKE_CLI_GATE", gate.c_str(), 1);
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
  std::atomic<int> next{0}, waiting{0}, refused{0}, other{0}, store_unavailable{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> posting;
  for (int c = 0; c < clients; ++c) {
    posting.emplace_back([&] {
      for (int i = next++; i < posts; i = next++) {
        auto [status, out] = s.call("POST", "/messages/thread/" + ids[i % threads], Json{{"content", text}});
        if (status == 201 && out.is_object() && out.contains("waiting")) {
          ++waiting;
        } else if (status == 429) {
          ++refused;
        } else if (status == 503) {
          ++store_unavailable;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& c : posting) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = s.rss_mib() - idle;
  const long peak = s.peak_mib() - idle;
  std::this_thread::sleep_for(5s);
  const long settled = s.rss_mib() - idle;
  const double held = waiting * static_cast<double>(bytes) / (1 << 20);

  std::printf("%d posts of %.2f MiB from %d clients to %d busy threads through %s\n", posts,
              static_cast<double>(bytes) / (1 << 20), clients, threads, program.c_str());
  std::printf("  answered in %.2f s: %d wait (%.0f MiB waiting), %d refused (429), %d unavailable (503), %d otherwise\n",
              seconds, waiting.load(), held, refused.load(), store_unavailable.load(), other.load());
  std::printf("  idle %ld MiB (the baseline)\n", idle);
  std::printf("  after the posts  +%4ld MiB  (%.2f x idle, %.3f copies of what waits)\n", after,
              static_cast<double>(after) / static_cast<double>(idle), held > 0 ? after / held : 0.0);
  std::printf("  5 s later       +%4ld MiB  (%.2f x idle, %.3f copies of what waits)\n", settled,
              static_cast<double>(settled) / static_cast<double>(idle), held > 0 ? settled / held : 0.0);
  std::printf("  peak            +%4ld MiB  (%.2f x idle, %.3f copies of what waits)\n", peak,
              static_cast<double>(peak) / static_cast<double>(idle), held > 0 ? peak / held : 0.0);
  std::fflush(stdout);

  // The turns: every run ends, and each thread's waiting messages go one
  // after another.
  s.reset_peak();
  const auto opened = std::chrono::steady_clock::now();
  { std::ofstream(gate) << "go"; }
  const auto settled_threads = [&] {
    for (const auto& t : ids) {
      const Json w = s.api("GET", "/messages/thread/" + t + "/waiting");
      if (!w.is_object() || !w["messages"].empty()) return false;
    }
    const Json running = s.api("GET", "/invocations/running");
    return running.is_object() && running["instances"].empty();
  };
  if (!wait_until(settled_threads, 600s)) {
    std::fprintf(stderr, "the waiting messages did not all take their turns\n");
    return 1;
  }
  const double turns_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  const long turns_peak = s.peak_mib() - idle;
  std::size_t largest_prompt = 0, its_input = 0;
  for (const auto& t : ids) {
    const Json runs = s.api("GET", "/threads/" + t + "/invocations");
    if (!runs.is_array() || runs.empty()) continue;
    // The newest run has the most history before it.
    const Json inv = s.api("GET", "/invocations/" + runs[0].value("id", ""));
    const std::size_t prompt = inv.value("fullPrompt", "").size();
    if (prompt > largest_prompt) {
      largest_prompt = prompt;
      its_input = inv.value("input", "").size();
    }
  }
  std::this_thread::sleep_for(5s);
  std::printf("  turns taken in %.2f s\n", turns_seconds);
  std::printf("  peak while they go  +%4ld MiB  (%.2f x idle)\n", turns_peak,
              static_cast<double>(turns_peak) / static_cast<double>(idle));
  std::printf("  5 s after           +%4ld MiB\n", s.rss_mib() - idle);
  std::printf("  largest prompt      %.2f MiB, its message %.2f MiB, the rest %.1f KiB\n",
              static_cast<double>(largest_prompt) / (1 << 20), static_cast<double>(its_input) / (1 << 20),
              static_cast<double>(largest_prompt - std::min(largest_prompt, its_input)) / 1024);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 200;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 1;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 13;
  const std::string server = argc > 4 && std::string_view(argv[4]) != "-" ? argv[4] : SERVER_BIN;
  const int clients = argc > 5 ? std::atoi(argv[5]) : 4;
  if (posts <= 0 || megabytes <= 0 || threads <= 0 || clients <= 0) {
    std::fprintf(stderr, "usage: %s [posts] [megabytes] [threads] [server|-] [clients]\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench-waiting-memory-" + std::to_string(::getpid()));
  const int rc = run(dir, server, posts, static_cast<std::size_t>(megabytes * (1 << 20)), threads, clients);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
