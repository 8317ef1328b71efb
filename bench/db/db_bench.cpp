// Figures for the conversation tables on a migrated SQLite file in a temp
// folder:
//  - BM_FlushContentBlocks: BatchUpsert of 10 blocks per call while 20 writer
//    threads share the process's one connection (flushes/s in items_per_second);
//  - BM_FindMessages: FindByThreadID of a thread's 100 newest messages, from
//    1 and 8 threads at once, through the handle's read connections and,
//    as the baseline, through a second handle that runs every statement on
//    its one connection (BM_FindMessagesOneConnection).
// Figures only.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/uuid.h"
#include "common/migrated_sqlite.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "repo/content_block_repository.h"
#include "repo/message_repository.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;

struct Env {
  fs::path dir;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<db::Database> one_connection;  // the same file, no read connections
  std::vector<std::string> runs;  // one stored run per writer thread
  Uuid thread;                    // a thread with 100 messages
};

Env* g_env = nullptr;

void die(const std::string& what) {
  std::fprintf(stderr, "bench_db: %s\n", what.c_str());
  std::exit(1);
}

void set_up() {
  auto* env = new Env;
  std::string tmpl = (fs::temp_directory_path() / "orbana-bench-db-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a temp folder");
  env->dir = tmpl;
  const std::string file = (env->dir / "orbana.db").string();
  if (auto error = bench::migrate_sqlite_file(file, ORBANA_SOURCE_DIR); !error.empty()) die(error);
  auto d = db::open_sqlite(file, background());
  if (!d) die(d.error().message());
  env->db = std::move(*d);
  db::SqliteOptions single;
  single.read_connections = 0;
  auto one = db::open_sqlite(file, background(), single);
  if (!one) die(one.error().message());
  env->one_connection = std::move(*one);

  for (int i = 0; i < 64; ++i) {
    env->runs.push_back(new_id());
    auto r = env->db->exec(background(),
                           "INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, status, input, "
                           "output, created_at) VALUES (?, ?, ?, 'developer', 'running', '', '', ?)",
                           env->runs.back(), new_id(), new_id(), std::chrono::system_clock::now());
    if (!r) die(r.error().message());
  }

  env->thread = Uuid::random();
  repo::MessageRepository messages(db::BaseRepository{*env->db, "sqlite"});
  for (int i = 0; i < 100; ++i) {
    model::Message m;
    m.thread_id = env->thread;
    m.role = i % 2 == 0 ? model::MessageRole::User : model::MessageRole::Agent;
    m.agent_id = i % 2 == 0 ? "" : "developer";
    m.content = "message " + std::to_string(i) + ": " + std::string(400, 'x');
    m.content_blocks = R"([{"type":"text","content":"hello"},{"type":"tool_use","toolName":"Bash"}])";
    m.message_type = "text";
    m.metadata = R"({"agentName":"Developer"})";
    if (i % 3 == 0) m.mentions = {new_id()};
    if (auto r = messages.create(background(), m); !r) die(r.error().message());
  }
  g_env = env;
}

void tear_down() {
  g_env->one_connection->close();
  g_env->db->close();
  std::error_code ec;
  fs::remove_all(g_env->dir, ec);
  delete g_env;
  g_env = nullptr;
}

// A flush as the execution engine's buffer makes it: ten blocks of one run,
// some new and some written again as they grow.
void BM_FlushContentBlocks(benchmark::State& state) {
  repo::ContentBlockRepository blocks(db::BaseRepository{*g_env->db, "sqlite"});
  const std::string& run = g_env->runs[static_cast<std::size_t>(state.thread_index())];
  const std::string prefix = "t" + std::to_string(state.thread_index()) + "-";
  std::vector<model::InvocationContentBlock> batch(10);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& b = batch[i];
      // Half of each batch rewrites blocks of the previous one.
      b.id = prefix + std::to_string(n * 5 + static_cast<std::int64_t>(i));
      b.invocation_id = run;
      b.type = i % 3 == 0 ? "tool_use" : "text";
      b.content = std::string(200, 'c');
      if (i % 3 == 0) b.input = Json{{"command", "ls -la"}, {"timeout", 30}};
      b.timestamp = n * 10 + static_cast<std::int64_t>(i);
    }
    if (auto r = blocks.batch_upsert(background(), batch); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlushContentBlocks)->Threads(1)->Threads(20)->UseRealTime();

void find_messages(benchmark::State& state, db::Database& d) {
  repo::MessageRepository messages(db::BaseRepository{d, "sqlite"});
  for (auto _ : state) {
    auto got = messages.find_by_thread_id(background(), g_env->thread, 100);
    if (!got || got->size() != 100) {
      state.SkipWithError("FindByThreadID did not return 100 messages");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_FindMessages(benchmark::State& state) { find_messages(state, *g_env->db); }
void BM_FindMessagesOneConnection(benchmark::State& state) { find_messages(state, *g_env->one_connection); }
BENCHMARK(BM_FindMessagesOneConnection)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FindMessages)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  set_up();
  benchmark::RunSpecifiedBenchmarks();
  tear_down();
  benchmark::Shutdown();
  return 0;
}
