// Requests per second and 99th-percentile latency of JSON routes that read
// the database, under wrk on loopback: the real router with its middleware,
// the real transport and worker pool, and the real handlers over a migrated
// SQLite file seeded with 1,000 projects, 10,000 threads and 200,000
// messages (plus agent roles, teams and 2,000 invocations for the
// dashboard). Request log entries are encoded in full and written to
// /dev/null.
//
// Baselines in the same run:
// - RESTinio: the HTTP library alone (bare_restinio.h), answering a fixed
//   copy of the real answer's headers and body on its I/O thread: what the
//   whole request path costs above the library;
// - bare: the same transport and worker pool with a router holding only the
//   measured path, no middleware, answering a fixed copy of the real body;
// - one connection: the dashboard statistics as a single-connection handle
//   runs them on a copy of the file without the day indexes, with the day
//   compared through substr() and the joined ids counted.
//
//   bench_api [seconds=5] [connections=50] [wrk threads=2] [only]
//
// With `only`, just the targets whose name contains it run (to profile one).
// Each measured route prints its rate as a share of its baselines' rates
// of the same run: "0.40x RESTinio GET /health".
//
// Needs wrk on PATH (Debian package "wrk"). Prints figures only.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/bare_restinio.h"
#include "api/dashboard_handler.h"
#include "api/project_handler.h"
#include "api/thread_handler.h"
#include "base/ascii.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "common/http_fixture.h"
#include "common/migrated_sqlite.h"
#include "common/served.h"
#include "common/wrk_runner.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "db/time_forms.h"
#include "http/client.h"
#include "http/server.h"
#include "log/logger.h"
#include "repo/dashboard_repository.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"
#include "server/build_info.h"
#include "server/routes.h"
#include "service/project/service.h"
#include "service/thread/removal.h"
#include "service/thread/service.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using Clock = std::chrono::system_clock;
using bench::fetch_ok;
using bench::run_wrk;
using bench::Served;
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

// The statistics answer as one connection computed it without the day
// indexes: the ten queries in order, today compared through substr().
Json one_connection_stats(db::Database& d) {
  const auto ctx = background();
  auto count = [&](const char* sql) -> std::int64_t {
    auto row = d.query_one(ctx, sql);
    return row ? row->get<std::int64_t>(0).value_or(0) : 0;
  };
  const std::string today = db::format_local_datetime(Clock::now()).substr(0, 10);
  auto top = [&](const char* sql, const char* id_key, const char* name_key, const char* flag_key) {
    Json out = Json::array();
    auto rows = d.query(ctx, sql, today);
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string id, name;
      bool flag = false;
      std::int64_t n = 0;
      if (!row.scan(id, name, flag, n)) continue;
      out.push_back(Json{{id_key, id}, {name_key, name}, {"count", n}, {flag_key, flag}});
    }
    return out;
  };
  Json out = Json::object();
  out["totalProjects"] = count("SELECT COUNT(*) FROM projects");
  out["activeThreads"] = count("SELECT COUNT(DISTINCT thread_id) FROM agent_invocations WHERE status = 'running'");
  out["workflowTeams"] = count("SELECT COUNT(*) FROM workflow_templates");
  out["agentRoles"] = count("SELECT COUNT(*) FROM agent_configs");
  const std::int64_t skills = count("SELECT COUNT(*) FROM skills");
  const std::int64_t commands = count("SELECT COUNT(*) FROM commands");
  const std::int64_t subagents = count("SELECT COUNT(*) FROM subagents");
  const std::int64_t rules = count("SELECT COUNT(*) FROM rules");
  out["todayAgentInteractions"] =
      top("SELECT ac.id, ac.name, ac.is_default, COUNT(ai.id) AS count FROM agent_configs ac "
          "JOIN agent_invocations ai ON ai.agent_config_id = ac.id AND substr(ai.created_at, 1, 10) = ? "
          "GROUP BY ac.id, ac.name, ac.is_default ORDER BY count DESC LIMIT 5",
          "agentId", "agentName", "isDefault");
  out["todayWorkflowUsage"] =
      top("SELECT wt.id, wt.name, wt.is_system, COUNT(t.id) AS count FROM workflow_templates wt "
          "JOIN threads t ON t.workflow_template_id = wt.id AND substr(t.created_at, 1, 10) = ? "
          "GROUP BY wt.id, wt.name, wt.is_system ORDER BY count DESC LIMIT 5",
          "workflowId", "workflowName", "isSystem");
  out["totalSkills"] = skills;
  out["totalCommands"] = commands;
  out["totalSubagents"] = subagents;
  out["totalRules"] = rules;
  return out;
}

// A fixed copy of the answer to GET `base + path`: its headers but the ones
// each answer makes afresh, and its body.
bench::FixedAnswer copy_answer(const std::string& base, const std::string& path) {
  http::ClientRequest req;
  req.url = base + path;
  req.timeout = std::chrono::seconds(120);
  auto r = http::fetch(req);
  if (!r || r->status != 200) die("GET " + path + ": " + (r ? "status " + std::to_string(r->status) : r.error().message()));
  bench::FixedAnswer out{.path = path, .headers = {}, .body = std::move(r->body)};
  for (const auto& [name, value] : r->headers) {
    if (iequals(name, "Date") || iequals(name, "Content-Length") || iequals(name, "Connection")) continue;
    out.headers.emplace_back(name, value);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "5";
  const std::string connections = argc > 2 ? argv[2] : "50";
  const std::string wrk_threads = argc > 3 ? argv[3] : "2";
  const std::string only = argc > 4 ? argv[4] : "";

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

  // The baseline's copy: the same rows without the day indexes, on one connection.
  const std::string before_file = (dir / "before.db").string();
  check(database.exec(background(), "VACUUM INTO ?", before_file), "copy");
  db::SqliteOptions one_connection;
  one_connection.read_connections = 0;
  auto before_opened = db::open_sqlite(before_file, background(), one_connection);
  check(before_opened, "baseline database");
  db::Database& before = **before_opened;
  check(before.exec(background(), "DROP INDEX idx_agent_invocations_agent_config_id_created_at;"
                                  "DROP INDEX idx_threads_workflow_template_id_created_at"),
        "baseline indexes");

  const db::BaseRepository base{database, "sqlite"};
  repo::ProjectRepository project_repo(base);
  repo::ThreadRepository thread_repo(base);
  repo::WorkflowTemplateRepository workflow_repo(base);
  project::Service project_svc(project_repo, workflow_repo);
  thread::Service thread_svc(thread_repo, project_repo, workflow_repo);
  const thread::Removal removal({.threads = thread_repo, .projects = project_repo});
  api::ProjectHandler project_handler(project_svc, removal);
  api::DashboardHandler dashboard_handler{repo::DashboardRepository(base)};
  api::ThreadHandler thread_handler(thread_svc, removal);

  auto logger = bench::discarding_logger();
  constexpr std::size_t kWorkers = 64;

  Served app;
  server::RouterSetup setup = bench::release_setup(dir / "web");
  setup.mount_api = [&](http::RouteGroup& api) {
    project_handler.register_routes(api);
    dashboard_handler.register_routes(api);
    thread_handler.register_routes(api);
  };
  check(server::setup_router(app.router, *logger, database, setup), "routes");
  app.start(kWorkers);
  const std::string url = app.base + "/api/v1";

  Served old_stats;
  server::RouterSetup old_setup = bench::release_setup(dir / "web");
  old_setup.mount_api = [&](http::RouteGroup& api) {
    api.get("/dashboard/stats", [&](http::RequestContext& c) { c.response().set_json(200, one_connection_stats(before)); });
  };
  check(server::setup_router(old_stats.router, *logger, before, old_setup), "baseline routes");
  old_stats.start(kWorkers);

  // The bare routes answer what the real ones answered, byte for byte.
  const std::string project_path = "/api/v1/projects/" + project_id;
  const std::string project_body = fetch_ok(app.base + project_path);
  const std::string health_body = fetch_ok(app.base + "/health");
  Served bare;
  bare.answer_fixed("GET", project_path, project_body);
  bare.answer_fixed("GET", "/health", health_body);
  bare.start(kWorkers);
  const bench::BareRestinio restinio({copy_answer(app.base, project_path), copy_answer(app.base, "/health")});
  const bool same_bodies = fetch_ok(restinio.base() + project_path) == project_body &&
                           fetch_ok(restinio.base() + "/health") == health_body;

  const bool same_stats = fetch_ok(url + "/dashboard/stats") == fetch_ok(old_stats.base + "/api/v1/dashboard/stats");
  std::printf("wrk %ss, %s connections, %s threads; each server: 2 I/O threads, %zu workers; %u cores\n",
              seconds.c_str(), connections.c_str(), wrk_threads.c_str(), kWorkers,
              std::thread::hardware_concurrency());
  std::printf("dashboard statistics equal to the one-connection baseline's: %s\n", same_stats ? "yes" : "NO");
  std::printf("RESTinio bodies equal to the real ones: %s\n", same_bodies ? "yes" : "NO");

  struct Target {
    const char* name;
    std::string url;
    std::vector<int> baselines;  // indexes of the targets this one is compared with
  };
  const Target targets[] = {
      {"GET /projects (100 newest)", url + "/projects", {}},
      {"GET /threads/project/:id", url + "/threads/project/" + project_id, {}},
      {"GET /dashboard/stats, 1 conn", old_stats.base + "/api/v1/dashboard/stats", {}},
      {"GET /dashboard/stats", url + "/dashboard/stats", {2}},
      {"RESTinio GET /projects/:id", restinio.base() + project_path, {}},
      {"bare GET /projects/:id", bare.base + project_path, {4}},
      {"GET /projects/:id", app.base + project_path, {4, 5}},
      {"RESTinio GET /health", restinio.base() + "/health", {}},
      {"bare GET /health", bare.base + "/health", {7}},
      {"GET /health", app.base + "/health", {7, 8}},
  };
  std::vector<double> rates;
  for (const auto& t : targets) {
    if (!only.empty() && std::string_view(t.name).find(only) == std::string_view::npos) {
      rates.push_back(0);
      continue;
    }
    // One request at a time first: the route's own cost, without queueing.
    constexpr int kSequential = 50;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSequential; ++i) fetch_ok(t.url);
    const double single_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kSequential;
    const WrkResult r =
        run_wrk({"-t", wrk_threads, "-c", connections, "-d", seconds + "s", "--latency", t.url}, dir / "wrk.out");
    rates.push_back(r.requests_per_sec);
    std::string ratio;
    for (const int b : t.baselines) {
      const double base_rate = rates[static_cast<std::size_t>(b)];
      if (base_rate <= 0) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%.2fx %s", ratio.empty() ? "" : ", ", r.requests_per_sec / base_rate,
                    targets[b].name);
      ratio += buf;
    }
    std::printf("%-30s alone %6.2f ms %8.0f req/s  p50 %-8s p99 %-8s %s %s\n", t.name, single_ms,
                r.requests_per_sec, r.p50.c_str(), r.p99.c_str(), ratio.c_str(), r.errors.c_str());
  }

  bare.stop();
  old_stats.stop();
  app.stop();
  before.close();
  database.close();
  fs::remove_all(dir);
  return 0;
}
