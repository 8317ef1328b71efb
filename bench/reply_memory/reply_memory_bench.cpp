// Peak memory per megabyte of agent reply in flight: N runs stream a reply
// of M MB each at once through the real engine (chunk path, block writer on
// a migrated SQLite file in a temp folder, run endings, announcer, event
// encoder and hub, no browser connected), and the process's peak resident
// set is read from the kernel (VmHWM, reset before each measure).
//
//   bench_reply_memory [runs=50] [megabytes=6] [rounds=2]
//
// Each run streams its reply in 4 KB text deltas, waits until every run has
// streamed its whole reply (so all of them are in flight together), then
// ends "completed" with the whole reply again as its closing result, as the
// Claude CLI's last line gives it. The baseline, measured in the same process and round:
// the same replies grown by the same appends into one string per run, held
// together, then freed: one copy of everything in flight. Printed per
// round: the seconds from the first spawn until every run has ended and
// its blocks are written, the peak above the resident set before the
// measure, per MB in flight, for both, and the ratio (copies held at the
// peak).

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/timer.h"
#include "common/engine_rig.h"
#include "events/ports.h"
#include "service/agent/engine_impl.h"
#include "service/agent/test_engine_impl_peer.h"
#include "ws/engine/event_encoder.h"
#include "ws/hub.h"

namespace fs = std::filesystem;
using namespace orbana;
using namespace orbana::agent;

namespace {

constexpr std::size_t kDeltaBytes = 4096;
constexpr double kMiB = 1024.0 * 1024.0;

// Kilobytes of a "Name:   123 kB" line of /proc/self/status.
long status_kb(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  }
  return -1;
}

// Returns freed memory to the kernel and restarts the peak from now; the
// resident set in bytes it starts from.
long reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:") * 1024;
}
long peak_bytes() { return status_kb("VmHWM:") * 1024; }

// Lets everyone through once `count` have arrived.
class Gate {
 public:
  void reset(int count) {
    std::lock_guard l(mu_);
    count_ = count;
    arrived_ = 0;
  }
  void arrive_and_wait() {
    std::unique_lock l(mu_);
    if (++arrived_ >= count_) cv_.notify_all();
    cv_.wait(l, [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  int arrived_ = 0;
};

Gate started, streamed;
std::size_t reply_bytes = 0;

// The text of reply delta `i`: differs from one delta to the next, so no
// layer can share equal pages.
std::string delta_text(std::size_t i) {
  std::string s(kDeltaBytes, static_cast<char>('a' + i % 26));
  s[0] = static_cast<char>('A' + (i / 26) % 26);
  return s;
}

class ReplyAdapter final : public AgentAdapter {
 public:
  Status check_health(const ContextPtr&) override { return {}; }
  ExecutionOutcome execute_with_stream(const ContextPtr&, const ExecutionRequest&, const ChunkCallback& cb) override {
    started.arrive_and_wait();
    for (std::size_t i = 0, sent = 0; sent < reply_bytes; ++i, sent += kDeltaBytes) {
      Chunk c;
      c.kind = ChunkKind::Text;
      c.content = delta_text(i);
      cb(c);
    }
    streamed.arrive_and_wait();
    ExecutionOutcome out;
    out.result.emplace();
    out.result->session_id = "bench-session";
    // The Claude CLI closes with a result line that repeats the whole reply,
    // which its adapter hands back as the run's closing text.
    out.result->output.reserve(reply_bytes);
    for (std::size_t i = 0, sent = 0; sent < reply_bytes; ++i, sent += kDeltaBytes) out.result->output += delta_text(i);
    return out;
  }
  std::shared_ptr<AgentProcess> get_current_process() override { return nullptr; }
};

// One copy of every reply, grown as a run's text grows: what holding each
// reply once costs.
long baseline_peak(int runs) {
  const long before = reset_peak();
  {
    std::vector<std::string> replies(static_cast<std::size_t>(runs));
    for (auto& r : replies) {
      for (std::size_t i = 0, sent = 0; sent < reply_bytes; ++i, sent += kDeltaBytes) r += delta_text(i);
    }
  }
  return peak_bytes() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 6;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  if (runs <= 0 || megabytes <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [runs] [megabytes] [rounds]\n", argv[0]);
    return 2;
  }
  reply_bytes = static_cast<std::size_t>(megabytes * kMiB);
  // Large blocks straight from the kernel and back, so what one measure
  // freed is not counted by the next.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);

  auto rig = bench::EngineRig::open("reply-memory", ORBANA_SOURCE_DIR,
                                    [](const model::BaseAgent&) { return std::make_shared<ReplyAdapter>(); });
  if (!rig) return 1;
  bench::EngineStore* store = rig->store.get();
  EngineImpl& engine = rig->engine;

  const double in_flight_mb = runs * static_cast<double>(reply_bytes) / kMiB;
  std::printf("%d runs x %.1f MB = %.0f MB in flight\n", runs, megabytes, in_flight_mb);
  std::printf("%-6s %10s %14s %12s %14s %14s %8s\n", "round", "seconds", "engine MB", "engine/MB", "baseline MB",
              "baseline/MB", "ratio");
  for (int round = 1; round <= rounds; ++round) {
    std::vector<Uuid> thread_ids;
    for (int i = 0; i < runs; ++i) {
      const auto thread = store->new_thread();
      if (!thread) return 1;
      thread_ids.push_back(*thread);
    }
    started.reset(runs);
    streamed.reset(runs);
    const long before = reset_peak();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& t : thread_ids) {
      if (!store->spawn_in(engine, t)) return 1;
    }
    while (EngineImplTestPeer(engine).running_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EngineImplTestPeer(engine).wait_background_idle();
    const long engine_peak = peak_bytes() - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long base_peak = baseline_peak(runs);
    std::printf("%-6d %10.2f %14.0f %12.2f %14.0f %14.2f %7.2fx\n", round, seconds, engine_peak / kMiB,
                engine_peak / kMiB / in_flight_mb, base_peak / kMiB, base_peak / kMiB / in_flight_mb,
                static_cast<double>(engine_peak) / static_cast<double>(base_peak));
    std::fflush(stdout);
  }
  return 0;
}
