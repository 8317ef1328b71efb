// Peak memory per megabyte of agent reply in flight, on the server's own
// road: the built server (a fresh migrated SQLite file in a temp folder)
// runs the fake Claude CLI for N threads at once, each streaming a reply of
// M MB as the CLI does (4 KB text deltas, one JSON line each, read by the
// child reader, parsed by the Claude adapter, applied by the engine, its
// blocks written to the store), then closing with a result line.
//
//   bench_reply_memory [runs=50] [megabytes=6] [rounds=1] [server]
//
// `server` is another build of orbana-server to measure (the same
// configuration, the same fake CLI), for a figure before a change.
//
// Every CLI waits, once it has streamed its whole reply, until all of them
// have (so every reply is in flight at once), then writes its closing
// result: in the first load the whole reply again, as the Claude CLI's
// last line gives it; in the second an empty one. The server's peak
// resident set (VmHWM, reset through clear_refs before the posts) above its
// resident set before them is printed beside the payload in flight (runs x
// megabytes, what holding every reply once costs); their ratio is the
// copies of a reply the server held at its peak. The baseline of each load
// is its idle server's resident set, printed first.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// The built server, and its API as the web client calls it.
class Server : public bench::ApiServer {
 public:
  Server(const fs::path& dir, const std::string& program) : ApiServer(dir, program, {MIGRATE_BIN, ORBANA_SOURCE_DIR}) {}
};

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// One load on a fresh server: `runs` replies of `bytes` in flight at once,
// closing with `result` ("repeat": the whole reply again; "": empty).
void load(const fs::path& dir, const std::string& server, const char* name, int runs, std::size_t bytes,
          const char* result) {
  const fs::path streamed = dir / "streamed";
  const fs::path gate = dir / "gate";
  fs::create_directories(streamed);
  ::setenv("FAKE_CLI_MODE", "reply", 1);
  ::setenv("FAKE_CLI_REPLY_BYTES", std::to_string(bytes).c_str(), 1);
  ::setenv("FAKE_CLI_RESULT", result, 1);
  ::setenv("FAKE_CLI_STREAMED_DIR", streamed.c_str(), 1);
  ::setenv("FAKE_CLI_GATE", gate.c_str(), 1);
  Server s(dir, server);
  if (s.port() == 0) {
    std::fprintf(stderr, "the server did not start:\n%s\n", s.output().c_str());
    return;
  }
  const std::string project = s.fake_team_project(FAKE_CLAUDE_BIN, dir / "project");
  std::vector<std::string> threads;
  for (int i = 0; i < runs; ++i) {
    threads.push_back(
        s.api("POST", "/threads/project/" + project, Json{{"name", "t" + std::to_string(i)}}).value("id", ""));
  }

  const long idle = s.rss_mib();
  s.reset_peak();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& t : threads) s.api("POST", "/messages/thread/" + t, Json{{"content", "reply at length"}});
  const bool all_streamed =
      wait_until([&] { return files_in(streamed) >= static_cast<std::size_t>(runs); }, 600s);
  std::ofstream{gate};
  const bool all_ended = wait_until(
      [&] {
        const Json running = s.api("GET", "/invocations/running");
        return running.is_object() && running["instances"].empty();
      },
      600s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int completed = 0;
  for (const auto& t : threads) {
    const Json invs = s.api("GET", "/threads/" + t + "/invocations");
    completed += invs.is_array() && invs.size() == 1 && invs[0].value("status", "") == "completed";
  }
  const long peak = s.peak_mib() - idle;
  const double payload = runs * static_cast<double>(bytes) / (1 << 20);
  std::printf("  %-32s idle %4ld MiB  %7.2f s  in flight %5.0f MiB  peak +%5ld MiB  copies held %.2f%s\n", name,
              idle, seconds, payload, peak, peak / payload,
              all_streamed && all_ended && completed == runs ? "" : "  (not every run completed)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 6;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  const std::string server = argc > 4 ? argv[4] : SERVER_BIN;
  if (runs <= 0 || megabytes <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [runs] [megabytes] [rounds]\n", argv[0]);
    return 2;
  }
  const auto bytes = static_cast<std::size_t>(megabytes * (1 << 20));
  const fs::path dir = fs::temp_directory_path() / ("bench-reply-memory-" + std::to_string(::getpid()));
  std::printf("%d runs x %.1f MB at once through %s and the fake Claude CLI\n", runs, megabytes, server.c_str());
  for (int r = 1; r <= rounds; ++r) {
    std::printf("round %d\n", r);
    load(dir / (std::to_string(r) + "-repeat"), server, "closing result repeats the reply", runs, bytes, "repeat");
    load(dir / (std::to_string(r) + "-empty"), server, "closing result empty", runs, bytes, "");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
