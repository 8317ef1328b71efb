// Encoding of a typical "agent_output_chunk" envelope: the server encodes one
// per streamed chunk of every running agent, so this sits on the hot path.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/uuid.h"

namespace {

using orbana::Json;

// Each call draws four fresh ids, so no two events are equal, though the text stays the same. The
// block content mixes plain filler with CJK characters, quotes and a newline, so the encoder meets
// characters it must escape as well as long plain runs.
Json chunk_event() {
  Json block = {{"id", "blk-" + orbana::new_id()},
                {"type", "text"},
                {"content", std::string(240, 'x') + " 中文输出 with \"quotes\" and\nnew lines"},
                {"status", "streaming"},
                {"timestamp", 1765717000123}};
  Json payload = {{"invocationId", orbana::new_id()},
                  {"agentId", orbana::new_id()},
                  {"agentName", "developer"},
                  {"chunk", {{"type", "text"}, {"content", "partial reply text of about eighty bytes, typical for one line"}}},
                  {"block", block}};
  return Json{{"type", "agent_output_chunk"},
              {"threadId", orbana::new_id()},
              {"timestamp", 1765717000123},
              {"payload", payload}};
}

void dump_chunk_event(benchmark::State& state) {
  // Built once, before the timed loop, so the figure holds only the encoding and no id generation.
  const Json event = chunk_event();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = orbana::dump_json(event);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(dump_chunk_event);

void build_and_dump_chunk_event(benchmark::State& state) {
  for (auto _ : state) {
    // The event is built again in each iteration; the gap to the bench above is the cost of
    // building it, four new ids included.
    std::string out = orbana::dump_json(chunk_event());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(build_and_dump_chunk_event);

}  // namespace

BENCHMARK_MAIN();
