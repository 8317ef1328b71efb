// Requests per second and 99th-percentile latency of JSON routes that read
// the database, under wrk on loopback: the real router with its middleware,
// the real transport and worker pool, and the real handlers over a migrated
// SQLite file seeded with 1,000 projects, 10,000 threads and 200,000
// messages (plus agent roles, teams and 2,000 invocations for the
// dashboard). Request log entries are encoded in full and written to
// /dev/null.
//
//   bench_api [seconds=5] [connections=64] [wrk threads=2]
//
// Needs wrk on PATH (Debian package "wrk"). Prints figures only.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/dashboard_handler.h"
#include "api/project_handler.h"
#include "api/thread_handler.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "common/migrated_sqlite.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "http/client.h"
#include "http/server.h"
#include "log/logger.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"
#include "server/build_info.h"
#include "server/routes.h"
#include "service/project/service.h"
#include "service/thread/service.h"
#include "http_fixture.h"
#include "wrk_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using Clock = std::chrono::system_clock;
using bench::run_wrk;
using bench::WrkResult;

constexpr int kProjects = 1000;
constexpr int kThreadsPerProject = 10;
constexpr int kMessagesPerThread = 20;
constexpr int kAgents = 12;
constexpr int kInvocations = 2000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_api: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

// Returns one project id that has threads.
std::string seed(db::Database& d) {
  auto tx = d.begin(background());
  check(tx, "begin");
  const auto ctx = background();
  auto now = Clock::now();
  std::vector<std::string> agents, teams, threads;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(new_id());
    check(tx->exec(ctx, "INSERT INTO agent_configs (id, name, role, created_at, updated_at) VALUES (?, ?, 'developer', ?, ?)",
                   agents.back(), "agent " + std::to_string(i), now, now),
          "agent");
  }
  for (int i = 0; i < 4; ++i) {
    teams.push_back(new_id());
    const std::string ids = "[\"" + agents[i * 3] + "\",\"" + agents[i * 3 + 1] + "\",\"" + agents[i * 3 + 2] + "\"]";
    check(tx->exec(ctx, "INSERT INTO workflow_templates (id, name, description, agent_ids, created_at, updated_at) "
                        "VALUES (?, ?, '', ?, ?, ?)",
                   teams.back(), "team " + std::to_string(i), ids, now, now),
          "team");
  }
  std::string some_project;
  const std::string content(160, 'm');
  for (int p = 0; p < kProjects; ++p) {
    const std::string project = new_id();
    now += std::chrono::milliseconds(1);
    check(tx->exec(ctx, "INSERT INTO projects (id, name, type, mode, status, local_path, created_at, updated_at) "
                        "VALUES (?, ?, 'service', 'new', 'draft', ?, ?, ?)",
                   project, "project " + std::to_string(p), "/srv/p" + std::to_string(p), now, now),
          "project");
    if (p == kProjects / 2) some_project = project;
    for (int t = 0; t < kThreadsPerProject; ++t) {
      threads.push_back(new_id());
      check(tx->exec(ctx, "INSERT INTO threads (id, project_id, name, status, current_phase, workflow_template_id, "
                          "created_at, updated_at) VALUES (?, ?, 'thread', 'idle', 'requirement', ?, ?, ?)",
                     threads.back(), project, teams[t % teams.size()], now, now),
            "thread");
      for (int m = 0; m < kMessagesPerThread; ++m) {
        check(tx->exec(ctx, "INSERT INTO messages (id, thread_id, role, agent_id, content, message_type, created_at, "
                            "origin) VALUES (?, ?, 'user', '', ?, 'text', ?, '')",
                       new_id(), threads.back(), content, now + std::chrono::microseconds(m)),
              "message");
      }
    }
  }
  for (int i = 0; i < kInvocations; ++i) {
    const bool running = i % 40 == 0;
    check(tx->exec(ctx, "INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, agent_name, status, "
                        "input, output, created_at) VALUES (?, ?, ?, 'developer', 'dev', ?, '', '', ?)",
                   new_id(), threads[static_cast<std::size_t>(i * 7) % threads.size()],
                   agents[static_cast<std::size_t>(i) % agents.size()], running ? "running" : "completed", Clock::now()),
          "invocation");
  }
  check(tx->commit(), "commit");
  return some_project;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "5";
  const std::string connections = argc > 2 ? argv[2] : "64";
  const std::string wrk_threads = argc > 3 ? argv[3] : "2";

  char tmpl[] = "/tmp/orbana-api-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("cannot create a temp folder");
  const fs::path dir = tmpl;
  const std::string file = (dir / "orbana.db").string();
  if (auto error = bench::migrate_sqlite_file(file, ORBANA_SOURCE_DIR); !error.empty()) die(error);

  config::DatabaseConfig dbc;
  dbc.type = "sqlite";
  dbc.path = file;
  auto opened = db::new_db(dbc);
  check(opened, "database");
  db::Database& database = **opened;
  const auto seed_start = std::chrono::steady_clock::now();
  const std::string project_id = seed(database);
  std::printf("seeded %d projects, %d threads, %d messages, %d invocations in %.1f s\n", kProjects,
              kProjects * kThreadsPerProject, kProjects * kThreadsPerProject * kMessagesPerThread, kInvocations,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count());

  const db::BaseRepository base{database, "sqlite"};
  repo::ProjectRepository project_repo(base);
  repo::ThreadRepository thread_repo(base);
  repo::WorkflowTemplateRepository workflow_repo(base);
  project::Service project_svc(project_repo, workflow_repo);
  thread::Service thread_svc(thread_repo, project_repo, workflow_repo);
  api::ProjectHandler project_handler(project_svc);
  api::DashboardHandler dashboard_handler(database);
  api::ThreadHandler thread_handler(thread_svc);

  auto logger = bench::discarding_logger();

  http::Router router;
  server::RouterSetup setup = bench::release_setup(dir / "web");
  setup.mount_api = [&](http::RouteGroup& api) {
    project_handler.register_routes(api);
    dashboard_handler.register_routes(api);
    thread_handler.register_routes(api);
  };
  check(server::setup_router(router, *logger, database, setup), "routes");

  const std::size_t workers = 64;
  TaskPool pool(workers, "http");
  http::Server server(router, {.dispatch = [&pool](std::function<void()> fn) { return pool.submit(std::move(fn)); }});
  check(server.listen("127.0.0.1", 0), "listen");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1";

  std::printf("wrk %ss, %s connections, %s threads; server: 2 I/O threads, %zu workers, %u cores\n", seconds.c_str(),
              connections.c_str(), wrk_threads.c_str(), workers, std::thread::hardware_concurrency());
  const std::pair<const char*, std::string> targets[] = {
      {"GET /projects (100 newest)", url + "/projects"},
      {"GET /threads/project/:id", url + "/threads/project/" + project_id},
      {"GET /dashboard/stats", url + "/dashboard/stats"},
  };
  for (const auto& [name, target] : targets) {
    // One request at a time first: the route's own cost, without queueing.
    constexpr int kSequential = 50;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSequential; ++i) {
      http::ClientRequest req;
      req.url = target;
      auto r = http::fetch(req);
      if (!r || r->status != 200) die(std::string(name) + ": " + (r ? std::to_string(r->status) : r.error().message()));
    }
    const double single_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kSequential;
    const WrkResult r = run_wrk({"-t", wrk_threads, "-c", connections, "-d", seconds + "s", "--latency", target},
                                dir / "wrk.out");
    std::printf("%-28s alone %6.2f ms   %8.0f req/s   p50 %-9s p99 %-9s %s\n", name, single_ms, r.requests_per_sec,
                r.p50.c_str(), r.p99.c_str(), r.errors.c_str());
  }

  server.shutdown(std::chrono::seconds(5));
  pool.shutdown();
  database.close();
  fs::remove_all(dir);
  return 0;
}
