// Chunks/s through the engine's chunk path (broadcast_chunk) into the real
// hub, and p50/p99 of the time from the adapter's chunk callback to the hub
// send, with 1, 10 and 50 runs streaming at once. Block writes go to a real,
// migrated SQLite file in a temp folder.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/timer.h"
#include "common/engine_store.h"
#include "events/ports.h"
#include "service/agent/engine_impl.h"
#include "service/agent/test_engine_impl_peer.h"
#include "ws/engine/event_encoder.h"
#include "ws/hub.h"

namespace fs = std::filesystem;
using namespace orbana;
using namespace orbana::agent;
using Clk = std::chrono::steady_clock;

namespace {

constexpr int kChunksPerRun = 2000;

// Start time of the chunk now being handed over on this thread; the zero value means none is, and
// sends are then not timed.
thread_local Clk::time_point callback_at;

// Guards latencies_us, which the streaming threads append to and main clears and reads.
std::mutex lat_mu;
std::vector<double> latencies_us;

// Sends to the real hub, timing each send from the chunk callback that led
// to it (the chunk path runs on the callback's thread).
class TimedHub final : public events::EventSink {
 public:
  explicit TimedHub(ws::Hub& hub) : hub_(hub) {}
  void broadcast_to_thread(std::string_view thread_id, const events::WSMessage& m) override {
    if (m.type == "agent_output_chunk" && callback_at != Clk::time_point{}) {
      // Sampled before the hub is called, so the hub's own work is not part of the figure.
      local().push_back(std::chrono::duration<double, std::micro>(Clk::now() - callback_at).count());
    }
    hub_.broadcast_to_thread(thread_id, m);
  }
  // Chunks arrive encoded.
  void broadcast_encoded_to_thread(std::string_view thread_id, const events::EncodedMessage& m) override {
    // There is no type check here: any encoded message sent while a chunk callback is under way
    // adds a sample.
    if (callback_at != Clk::time_point{}) {
      local().push_back(std::chrono::duration<double, std::micro>(Clk::now() - callback_at).count());
    }
    hub_.broadcast_encoded_to_thread(thread_id, m);
  }
  void broadcast_global(const events::WSMessage& m) override { hub_.broadcast_global(m); }

  // One buffer per thread lets sends record without a lock. StreamingAdapter empties it into
  // latencies_us at the end of its run.
  static std::vector<double>& local() {
    thread_local std::vector<double> v;
    return v;
  }

 private:
  ws::Hub& hub_;
};

class StreamingAdapter final : public AgentAdapter {
 public:
  Status check_health(const ContextPtr&) override { return {}; }
  ExecutionOutcome execute_with_stream(const ContextPtr&, const ExecutionRequest&, const ChunkCallback& cb) override {
    auto& lat = TimedHub::local();
    // Reserved up front so that growing the vector does not disturb the timings.
    lat.reserve(kChunksPerRun);
    for (int i = 0; i < kChunksPerRun; ++i) {
      Chunk c;
      // Every ten chunks are eight texts, a tool use and its result. The result repeats the id of
      // the chunk before it: chunk 19 answers t18.
      switch (i % 10) {
        case 8:
          c.kind = ChunkKind::ToolUse;
          c.tool_id = "t" + std::to_string(i);
          c.tool_name = "Bash";
          c.tool_input = Json{{"command", "ls -la"}};
          break;
        case 9:
          c.kind = ChunkKind::ToolResult;
          c.tool_id = "t" + std::to_string(i - 1);
          c.content = "total 0";
          break;
        default:
          c.kind = ChunkKind::Text;
          c.content = "some streamed words ";
      }
      // Stamped after the chunk is built, so building it is not measured.
      callback_at = Clk::now();
      cb(c);
    }
    // Without this reset, later sends on this thread would be timed from the last chunk.
    callback_at = {};
    {
      std::lock_guard l(lat_mu);
      latencies_us.insert(latencies_us.end(), lat.begin(), lat.end());
    }
    // The thread may serve another run, which would otherwise add these samples a second time.
    lat.clear();
    ExecutionOutcome out;
    out.result = ExecutionResult{"", "bench-session"};
    return out;
  }
  std::shared_ptr<AgentProcess> get_current_process() override { return nullptr; }
};

// Picks the sample at the rounded-down rank, reordering v on the way. With 2000 samples and p =
// 0.99, k is 1979. An empty vector gives 0.
double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orbana-bench-engine-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  auto store = bench::EngineStore::open(dir, ORBANA_SOURCE_DIR,
                                        [](const model::BaseAgent&) { return std::make_shared<StreamingAdapter>(); });
  if (!store) return 1;

  ws::Hub hub;
  std::thread hub_loop([&] { hub.run(); });
  TimedHub sink(hub);
  // Events pass from the engine through this encoder to the timing sink and on to the hub.
  ws::EngineEventEncoder events(sink);
  TaskPool pool(4, "bench-pool");
  TimerService timer;

  EngineImpl engine(store->deps(events, pool, timer));

  std::printf("%-6s %12s %12s %12s %10s\n", "runs", "chunks", "chunks/s", "p50 us", "p99 us");
  for (int runs : {1, 10, 50}) {
    {
      std::lock_guard l(lat_mu);
      latencies_us.clear();
    }
    std::vector<Uuid> ids;
    const auto start = Clk::now();
    for (int i = 0; i < runs; ++i) {
      const auto thread = store->new_thread();
      if (!thread) return 1;
      const auto run = store->spawn_in(engine, *thread);
      if (!run) return 1;
      ids.push_back(*run);
    }
    while (EngineImplTestPeer(engine).running_count() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Includes the time to spawn the runs, as the clock starts before the first one, and the last
    // polling sleep.
    const double secs = std::chrono::duration<double>(Clk::now() - start).count();
    // Computed rather than counted: 10 runs make 20,000 chunks.
    const double total = static_cast<double>(runs) * kChunksPerRun;
    std::lock_guard l(lat_mu);
    std::printf("%-6d %12.0f %12.0f %12.1f %10.1f\n", runs, total, total / secs, pct(latencies_us, 0.50),
                pct(latencies_us, 0.99));
  }
  // The engine stops first because it sends into the hub. hub.stop() must precede the join, which
  // waits for hub.run() to return.
  engine.shutdown();
  hub.stop();
  hub_loop.join();
  store->db->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
