// Bytes written to the store per byte of a long, slowly streamed agent
// reply: one run streams a reply of M MB in small text deltas spread evenly
// over S seconds of real time through the real engine (chunk path, block
// writer with its 500 ms age rule on a migrated SQLite file in a temp
// folder, run ending, announcer, event encoder and hub, no browser), then
// ends "completed" with the whole reply as its closing result, as the
// Claude CLI gives it.
//
//   bench_block_writes [megabytes=1] [seconds=30] [rounds=1]
//
// The kernel counts what the process hands to write() (`wchar` of
// /proc/self/io): the SQLite file and its write-ahead log, checkpoints
// included. Printed per round, each as bytes per reply byte (the baseline:
// the reply written once): what was written while the reply streamed (the
// block writer's batches), and what the run's end added (its block rows,
// the reply message with its block list, the record's output: about four
// copies of the reply by the store's own layout). Nothing is timed.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "common/engine_rig.h"
#include "service/agent/engine_impl.h"
#include "service/agent/test_engine_impl_peer.h"

using namespace orbana;
using namespace orbana::agent;

namespace {

constexpr std::size_t kDeltaBytes = 256;
constexpr double kMiB = 1024.0 * 1024.0;

// Bytes this process has handed to write() so far.
long long written_bytes() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("wchar:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

std::size_t reply_bytes = 0;
std::chrono::duration<double> stream_time{};
long long streamed_written = 0;  // written() once the reply has streamed

class SlowReplyAdapter final : public AgentAdapter {
 public:
  Status check_health(const ContextPtr&) override { return {}; }
  ExecutionOutcome execute_with_stream(const ContextPtr&, const ExecutionRequest&, const ChunkCallback& cb) override {
    const std::size_t deltas = (reply_bytes + kDeltaBytes - 1) / kDeltaBytes;
    const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(stream_time / deltas);
    const auto start = std::chrono::steady_clock::now();
    std::string whole;
    for (std::size_t i = 0; i < deltas; ++i) {
      std::this_thread::sleep_until(start + gap * static_cast<long>(i));
      Chunk c;
      c.kind = ChunkKind::Text;
      c.content = std::string(kDeltaBytes, static_cast<char>('a' + i % 26));
      whole += c.content;
      cb(c);
    }
    // As a CLI does, the closing result follows the last delta at once: a
    // batch still in flight counts to the ending.
    streamed_written = written_bytes();
    ExecutionOutcome out;
    out.result.emplace();
    out.result->session_id = "bench-session";
    out.result->output = std::move(whole);
    return out;
  }
  std::shared_ptr<AgentProcess> get_current_process() override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 1;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  if (megabytes <= 0 || seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes] [seconds] [rounds]\n", argv[0]);
    return 2;
  }
  reply_bytes = static_cast<std::size_t>(megabytes * kMiB);
  stream_time = std::chrono::duration<double>(seconds);
  if (written_bytes() < 0) {
    std::fprintf(stderr, "/proc/self/io is not readable here\n");
    return 1;
  }

  auto rig = bench::EngineRig::open("block-writes", ORBANA_SOURCE_DIR, [](const model::BaseAgent&) {
    return std::make_shared<SlowReplyAdapter>();
  });
  if (!rig) return 1;
  bench::EngineStore* store = rig->store.get();
  EngineImpl& engine = rig->engine;

  std::printf("a %.2f MB reply streamed over %.0f s in %zu-byte deltas\n", megabytes, seconds, kDeltaBytes);
  std::printf("%-6s %16s %16s %16s %14s\n", "round", "streaming MB", "streaming/byte", "ending/byte", "total/byte");
  for (int round = 1; round <= rounds; ++round) {
    const auto thread = store->new_thread();
    if (!thread) return 1;
    const long long before = written_bytes();
    if (!store->spawn_in(engine, *thread)) return 1;
    while (EngineImplTestPeer(engine).running_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EngineImplTestPeer(engine).wait_background_idle();
    const long long after = written_bytes();
    const double reply = static_cast<double>(reply_bytes);
    const double streaming = static_cast<double>(streamed_written - before);
    const double ending = static_cast<double>(after - streamed_written);
    std::printf("%-6d %16.1f %16.2f %16.2f %14.2f\n", round, streaming / kMiB, streaming / reply, ending / reply,
                (streaming + ending) / reply);
    std::fflush(stdout);
  }
  return 0;
}
