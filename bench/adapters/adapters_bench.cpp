// Figures for the Claude CLI adapter:
//  1. stream-json lines parsed per second (Google Benchmark), on the line
//     kinds a streamed reply is made of;
//  2. chunk latency: the fake CLI stamps each text delta with the monotonic
//     clock as it writes the line; the adapter reads and parses it, and the
//     engine's chunk path (broadcast_chunk) hands the "agent_output_chunk"
//     event to the hub, where the stamp is compared with the clock. Prints
//     p50, p99 and max over the run;
//  3. the cost of starting the CLI so that it dies with the server, beside
//     a plain posix_spawn (Google Benchmark).
//
//   bench_adapters [--lines=N] [--delay_ms=D] [benchmark flags]
//
// The engine runs without a database (the chunks belong to no registered
// run), and log entries are dropped so the figures show the path itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "log/sink.h"
#include "platform/process.h"
#include "events/ports.h"
#include "service/agent/engine_impl.h"
#include "service/agent/test_engine_impl_peer.h"
#include "service/agent/governance_digest.h"
#include "service/agent/plugins/claude_code/claude_adapter.h"
#include "service/agent/plugins/claude_code/stream_parser.h"
#include "service/agent/registry.h"
#include "ws/engine/event_encoder.h"

namespace {

using namespace orbana;
using namespace orbana::agent;

const std::vector<std::string>& sample_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 16; ++i) {
      v.push_back(R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Here is the next part of the answer, )" +
                  std::to_string(i) + R"("}},"session_id":"6b1c2a3e-1111-4222-8333-444455556666","uuid":"0d6f5d7c-aaaa-4bbb-8ccc-ddddeeeeffff"})");
    }
    v.push_back(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me think about the file layout first."}}})");
    v.push_back(R"({"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01","name":"Bash","input":{}}}})");
    v.push_back(R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"command\": \"ls -la\"}"}}})");
    v.push_back(R"({"type":"stream_event","event":{"type":"content_block_stop","index":2}})");
    v.push_back(R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"I will list the files."},{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"ls -la"}}],"usage":{"input_tokens":120,"output_tokens":30}}})");
    v.push_back(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"total 8\ndrwxr-xr-x 2 u u 4096 .\n-rw-r--r-- 1 u u 120 main.go","is_error":false}]}})");
    return v;
  }();
  return lines;
}

void BM_ParseStreamJsonLine(benchmark::State& state) {
  const auto& lines = sample_lines();
  std::size_t i = 0, bytes = 0, chunks = 0;
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    auto out = claude_code::parse_stream_json_line(line, true, quiet);
    chunks += out.size();
    bytes += line.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["chunks/line"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseStreamJsonLine);

// The start of a run's CLI, to its exit: posix_spawn (arg 0), and vfork
// and exec with the parent-death signal armed in between (arg 1), as the
// adapters start the CLI so it dies with the server. A fork that copied
// the server would pay for its size, so a few hundred MiB are touched
// first.
void BM_StartChild(benchmark::State& state) {
  static std::vector<char> ballast = [] {
    std::vector<char> v(std::size_t{256} << 20);
    for (std::size_t i = 0; i < v.size(); i += 4096) v[i] = 1;
    return v;
  }();
  benchmark::DoNotOptimize(ballast.data());
  platform::ProcessSpec launch;
  launch.program = "/bin/true";
  launch.pipe_stdin = launch.pipe_stdout = launch.pipe_stderr = true;
  launch.die_with_spawner = state.range(0) == 1;
  for (auto _ : state) {
    auto p = platform::spawn(launch);
    if (!p || !p->wait()) {
      state.SkipWithError("start failed");
      return;
    }
  }
  state.SetLabel(launch.die_with_spawner ? "vfork+exec, parent-death signal" : "posix_spawn");
}
BENCHMARK(BM_StartChild)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Notes when each chunk event reaches the hub.
class LatencySink final : public events::EventSink {
 public:
  void broadcast_to_thread(std::string_view, const events::WSMessage& m) override {
    record(std::chrono::steady_clock::now().time_since_epoch(), m);
  }
  // Chunks arrive encoded: the time is taken before they are read back.
  void broadcast_encoded_to_thread(std::string_view, const events::EncodedMessage& m) override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (auto decoded = events::decode(*m.bytes)) record(now, *decoded);
  }
  void broadcast_global(const events::WSMessage&) override {}
  std::vector<long long> samples() {
    std::lock_guard l(mu_);
    return samples_;
  }

 private:
  void record(std::chrono::steady_clock::duration now, const events::WSMessage& m) {
    if (m.type != "agent_output_chunk" || !m.payload.is_object()) return;
    const auto it = m.payload.find("chunk");
    if (it == m.payload.end() || !it->is_string()) return;
    const std::string& stamp = it->get_ref<const std::string&>();
    if (stamp.empty()) return;
    const long long written = std::atoll(stamp.c_str());
    std::lock_guard l(mu_);
    samples_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - written);
  }

  std::mutex mu_;
  std::vector<long long> samples_;
};

class DropSink final : public log::Sink {
 public:
  Status write(std::string_view) override { return {}; }
};

int chunk_latency(int lines, int delay_ms) {
  auto quiet = std::make_shared<log::Logger>(log::Level::Error, std::vector<log::Output>{},
                                             std::make_shared<DropSink>());

  const auto dir = std::filesystem::temp_directory_path() / ("orbana-bench-" + new_id());
  std::filesystem::create_directories(dir);
  const auto script = dir / "script.jsonl";
  {
    std::ofstream f(script);
    for (int i = 0; i < lines; ++i) {
      f << R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"{{NOW_NS}}"}}})"
        << "\n";
    }
  }
  // The fake CLI, as the real one, needs a login in its home.
  std::filesystem::create_directories(dir / ".claude");
  std::ofstream(dir / ".claude" / ".credentials.json") << R"({"claudeAiOauth":{"accessToken":"bench"}})";
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::setenv("FAKE_CLI_SCRIPT", script.c_str(), 1);
  ::setenv("FAKE_CLI_LINE_DELAY_MS", std::to_string(delay_ms).c_str(), 1);
  ::unsetenv("FAKE_CLI_MODE");
  ::unsetenv("FAKE_CLI_RECORD");

  LatencySink sink;
  ws::EngineEventEncoder events(sink);
  AdapterRegistry registry;
  GovernanceDigest governance_digest;
  TaskPool pool(4, "bench-pool");
  TimerService timer(Clock::system(), "bench-timer");
  EngineDeps deps;
  deps.events = &events;
  deps.logger = quiet;
  deps.registry = &registry;
  deps.governance_digest = &governance_digest;
  deps.pool = &pool;
  deps.timer = &timer;
  int rc = 0;
  {
    EngineImpl engine(std::move(deps));
    model::BaseAgent agent;
    agent.type = "claude_code";
    agent.cli_path = FAKE_CLAUDE;
    claude_code::ClaudeAdapter adapter(agent, {.logger = quiet});
    ExecutionRequest req;
    req.input = "go";
    req.invocation_id = Uuid::random();
    const Uuid thread = Uuid::random();
    auto outcome = adapter.execute_with_stream(background(), req, [&](const Chunk& c) {
      EngineImplTestPeer(engine).broadcast_chunk(thread, req.invocation_id, c, "bench", "bench");
    });
    EngineImplTestPeer(engine).wait_background_idle();
    if (!outcome.ok()) {
      std::fprintf(stderr, "run failed: %s\n", outcome.error->message().c_str());
      rc = 1;
    }
  }
  std::filesystem::remove_all(dir);

  auto s = sink.samples();
  if (s.empty()) {
    std::fprintf(stderr, "no samples\n");
    return 1;
  }
  std::sort(s.begin(), s.end());
  auto pct = [&](double p) {
    const auto idx = static_cast<std::size_t>(p * static_cast<double>(s.size() - 1));
    return static_cast<double>(s[idx]) / 1000.0;
  };
  std::printf("chunk latency, fake CLI write -> hub hand-over (%zu chunks, %d ms apart):\n", s.size(), delay_ms);
  std::printf("  p50 %.1f us   p99 %.1f us   max %.1f us\n", pct(0.50), pct(0.99), pct(1.0));
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 2000, delay_ms = 1;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--lines=", 8) == 0) {
      lines = std::atoi(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--delay_ms=", 11) == 0) {
      delay_ms = std::atoi(argv[i] + 11);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return chunk_latency(lines, delay_ms);
}
